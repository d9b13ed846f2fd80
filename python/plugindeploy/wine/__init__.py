"""Wine for PluginDeploy's end-to-end suite, demo and benchmark, and for the
Inno Setup compiler, one module a job:

- environment: the one definition of the Wine environment, machine shapes
  and how a process is started;
- prefix_cache: the template prefixes that every build tree shares;
- machine: a working copy of a template with its wineserver, and the pool
  of a session's machines;
- drive: drive X: of one test, its snapshots, and one run of the program;
- records: what a run asked of the platform (the call recorder's record and
  Wine's relay trace);
- platform_calls: the functions the program may call, from the program's
  own list.
"""
