// The one table of what the deployment names: the host's registry key and
// value, each folder of the plug-in chain below the host folder, and each
// payload file with the folder it goes into. The program walks it
// (host_folder.h, plugin_deploy.h), and everything that ships or runs the
// payload takes its names from here, reading this file as text: the setups,
// the sample payload's build, the benchmark and the release
// (python/plugindeploy/layout.py, cmake/deployment-layout.cmake). The tests
// keep names of their own, so that a slip here shows.
//
// Include it after defining the three macros:
//   DEPLOYMENT_HOST(key, value): the key below HKEY_LOCAL_MACHINE and the
//     value that holds the host folder;
//   DEPLOYMENT_FOLDER(id, name): a folder of the chain, each inside the one
//     before, outermost first;
//   DEPLOYMENT_FILE(id, name, folder): a payload file and the id of the
//     folder it goes into, copied from the current directory in this order,
//     right after that folder is made (so a file comes after its folder and
//     before the next folder).
// Keep one entry per line, with plain string literals (\\ the only escape):
// other tools read this file as text.
//
// No include guard: each includer expands the table its own way.

DEPLOYMENT_HOST("Software\\Harbinvale\\Quenmorrow\\4.0\\MainApp", "AppPath")
DEPLOYMENT_FOLDER(PLUGINS, "Plugins")
DEPLOYMENT_FOLDER(PORTABLE, "Portable2004")
DEPLOYMENT_FOLDER(WMDM, "WMDM")
DEPLOYMENT_FILE(LIBRARY, "Sorvalin.dll", WMDM)
DEPLOYMENT_FOLDER(ICONS, "Icons")
DEPLOYMENT_FILE(CLOSED_BITMAP, "Varnostelle_closed.bmp", ICONS)
DEPLOYMENT_FILE(OPEN_BITMAP, "Varnostelle_open.bmp", ICONS)
