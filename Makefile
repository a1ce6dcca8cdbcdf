# The README's two commands. Both install what is missing first.
SHELL := /bin/bash
NPROC := $(shell nproc 2>/dev/null || echo 2)
# Sanitized Asio/Beast units take up to ~2 GB each to compile: one job per 2.5 GB free.
MEM_JOBS := $(shell awk '/MemAvailable/ {j=int($$2/2500000); if (j<1) j=1; print j}' /proc/meminfo 2>/dev/null || echo 2)
JOBS := $(shell j=$(NPROC); m=$(MEM_JOBS); echo $$(( j < m ? j : m )))
RUN_ARGS ?= --sims xplane,msfs,demo

export CMAKE_BUILD_PARALLEL_LEVEL := $(JOBS)
export CTEST_PARALLEL_LEVEL := $(NPROC)

.PHONY: deps web run test build clean

deps:
	bash scripts/install-deps.sh

# The web client: installed again when the lock file changes, built again
# when a source is newer than the last build. The carrying step then takes
# web/dist into the program.
WEB_SOURCES := $(shell find web \( -name node_modules -o -name dist \) -prune -o -type f -print 2>/dev/null)

web/node_modules/.package-lock.json: web/package-lock.json
	npm --prefix web ci

web/dist/index.html: web/node_modules/.package-lock.json $(WEB_SOURCES)
	npm --prefix web run build

web: deps web/dist/index.html

# The service as users run it: optimized, with debug symbols, no tests. The
# debug build for developers is the "dev" preset.
build: deps web
	cmake --preset release -DVANTREL_COMPILE_JOBS=$(JOBS)
	cmake --build --preset release --target vantrel-core

run: build
	bash scripts/run.sh ./build/release/vantrel-core $(RUN_ARGS)

test: deps web
	cmake --preset asan -DVANTREL_COMPILE_JOBS=$(JOBS)
	cmake --build --preset asan
	ctest --preset asan

clean:
	rm -rf build
