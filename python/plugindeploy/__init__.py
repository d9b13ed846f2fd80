"""What PluginDeploy's Python programs share, one module a job. Every one of
them imports it by name, run through tools/python, which puts this folder
on the path.

The product's side, which the setups' builds and the release use:
- layout: the deployment's names as the program's own table gives them
  (deploy/deployment_layout.h), and the setups' sources filled in from it;
- statuses: the program's exit statuses (entry/exit_status.h) and the
  setups' own;
- gather: the rules for a payload folder, and gathering what a setup
  carries;
- ownership: what the setups record of the plug-in they deployed (the
  shared counts, each setup's record, the marker for detection), and the
  script through which the fleet folder and the MSI keep it;
- product: the rules for a product file, and the sample product;
- process: how a build or the release runs another program, so that none
  outlives it, not even a killed release (its guard);
- signing, sbom: signing an artefact, on a compiler's request too, and the
  release's SBOM;
- wine: the one Wine environment, its prefix cache and its machines, on
  which the Inno Setup compiler, the demo, the benchmark and the Wine
  suite run Windows programs (wine.environment, wine.prefix_cache,
  wine.machine), and what the suite needs to look at a run (wine.drive,
  wine.records, wine.platform_calls).

The tests' side, which the suites, the demo, the benchmark and the fuzzer's
seeds use:
- model: what a run must ask of the platform and leave on a drive, worked
  out from the rules the program follows with names of its own, never the
  table's;
- random_payloads: payload files of one's own, of the kinds a setup
  takes, other bytes every time.
"""
