# Entry points. Each target installs what it needs first (as root), or says
# which command to run. The builds are the CMake presets: a workflow preset
# configures, builds and tests one (CMakePresets.json).
SHELL := /bin/bash
MAKEFLAGS += --no-print-directory
export CMAKE_BUILD_PARALLEL_LEVEL ?= $(shell nproc)

.PHONY: test test-debian13 demo bench fuzz setups release windows clean distclean \
	test-presets preset-host preset-windows-x86 preset-windows-x86-build \
	preset-windows-x86-clang preset-windows-x86-msvc

# The presets side by side, each preset's output shown whole when it ends;
# each preset's suite runs its parts side by side too (docs/developing.md).
# The MSVC-ABI suite takes the helpers and the sample payload of the MinGW
# build tree, so it starts once that tree is built.
test:
	tools/ensure-deps.sh build host wine test setups innosetup msvc signing release
	$(MAKE) -j4 --keep-going --output-sync=target test-presets

test-presets: preset-host preset-windows-x86 preset-windows-x86-clang preset-windows-x86-msvc

# The make that each cmake and ctest starts takes CMAKE_BUILD_PARALLEL_LEVEL
# jobs of its own, not a share of the presets' job slots.
own_jobs := MAKEFLAGS=--no-print-directory

preset-host:
	$(own_jobs) cmake --workflow --preset host

preset-windows-x86-build:
	$(own_jobs) cmake --preset windows-x86
	$(own_jobs) cmake --build --preset windows-x86-suite

preset-windows-x86: preset-windows-x86-build
	$(own_jobs) ctest --preset windows-x86

preset-windows-x86-clang:
	$(own_jobs) cmake --workflow --preset windows-x86-clang

preset-windows-x86-msvc: preset-windows-x86-build
	$(own_jobs) cmake --workflow --preset windows-x86-msvc

# make demo and make test on a fresh clone of the current commit in a
# Debian 13 root, kept in /var/cache/plugindeploy-debian13 (as root).
test-debian13:
	tools/test-debian13.sh

# PluginDeploy.exe and the sample payload, untested.
windows:
	cmake --preset windows-x86
	cmake --build --preset windows-x86

# The setups a release ships (NSIS, Inno Setup, MSI, the fleet folder),
# built from the fresh program and the sample payload into
# build/windows-x86/setups.
setups:
	tools/ensure-deps.sh build setups innosetup
	$(MAKE) windows
	cmake --build --preset windows-x86 --target setups

# The demo and the benchmark are targets of the MinGW build, which builds
# what each of them runs first.
# A release in build/release/ (docs/release.md): PRODUCT=file for a product
# of your own and PAYLOAD=folder for a payload of your own (default: the
# sample ones); SIGN_CERT and SIGN_KEY (PEM files, or a pkcs11: URI with
# SIGN_PKCS11_MODULE; and SIGN_PASS, SIGN_TIMESTAMP_URL, SIGN_CHAIN,
# SIGN_SHA1) to sign it.
release:
	tools/ensure-deps.sh build setups innosetup release $(if $(SIGN_CERT),signing)
	tools/python release/make-release.py $(if $(PRODUCT),--product "$(PRODUCT)") $(if $(PAYLOAD),--payload "$(PAYLOAD)")

demo:
	tools/ensure-deps.sh build wine demo
	cmake --preset windows-x86
	cmake --build --preset windows-x86 --target demo

bench:
	tools/ensure-deps.sh build wine bench
	cmake --preset windows-x86
	cmake --build --preset windows-x86 --target bench

# FUZZ_SECONDS=N sets how long the fuzzer runs (default 60).
fuzz:
	tools/ensure-deps.sh host fuzz
	cmake --workflow --preset fuzz

# The Wine prefix cache (build/wine-cache) outlives clean: making it again
# takes a minute. distclean removes it too.
clean:
	rm -rf $(filter-out build/wine-cache,$(wildcard build/*))

distclean:
	rm -rf build
