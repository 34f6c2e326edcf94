# The two commands of the README: `make run` and `make test`. Everything else is a step of them.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test setup ui build bench clean

run: build
	scripts/run $(BUILD)/qel

test: build
	scripts/test $(BUILD)

setup:
	scripts/setup

# The front end is built first: its output is embedded into the program.
ui: setup
	@if [ -f ui/package.json ]; then npm --prefix ui run --silent build; fi

build: ui
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi
	cmake --build $(BUILD) -j $(JOBS)

bench: build
	scripts/bench $(BUILD)

clean:
	rm -rf $(BUILD) ui/dist
