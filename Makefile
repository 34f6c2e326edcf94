# The two commands of the README: `make run` and `make test`. Everything else is a step of them.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test setup ui build bench fuzz clean sim

run: build
	scripts/run $(BUILD)/qel

test: build
	scripts/test $(BUILD)

setup:
	scripts/setup

# The simulated daemon, for trying Qel before any real computer is at hand; sets itself up first.
# SIM_COUNT=2 starts two computers ("qeld-sim" on SIM_PORT, "qeld-sim 2" on the next port, each
# with its own server id); Ctrl+C ends them all. Each keeps its server id, token and paired devices
# in $(BUILD)/qeld-sim-<port>.json, so a restarted one still knows the windows paired with it.
SIM_PORT ?= 7777
SIM_COUNT ?= 1
sim: setup
	@mkdir -p $(BUILD); state=$$(pwd)/$(BUILD)/qeld-sim; \
	if [ "$(SIM_COUNT)" -le 1 ]; then exec npm --prefix tests/qeld-sim start -- --port $(SIM_PORT) --state $$state-$(SIM_PORT).json; fi; \
	for i in $$(seq 2 $(SIM_COUNT)); do \
	  port=$$(($(SIM_PORT) + i - 1)); \
	  npm --prefix tests/qeld-sim start -- --port $$port --name "qeld-sim $$i" --state $$state-$$port.json & \
	done; \
	npm --prefix tests/qeld-sim start -- --port $(SIM_PORT) --state $$state-$(SIM_PORT).json & wait

# The front end is built first: its output is embedded into the program. It is built again only
# when something under ui/ (its sources, settings or lock file; a deleted file shows as a changed
# folder) or the package lists its licence list reads is newer than the last build that succeeded,
# so an unchanged front end keeps its output, and its time stamps, as they are.
UI_STAMP = $(BUILD)/ui-built.stamp
ui: setup
	@if [ -f ui/package.json ]; then \
	  if [ -f $(UI_STAMP) ] && [ -f ui/dist/index.html ] && \
	     [ -z "$$(find ui scripts/packages -path ui/node_modules -prune -o -path ui/dist -prune -o -newer $(UI_STAMP) -print -quit)" ]; then \
	    echo "ui: up to date"; \
	  else \
	    mkdir -p $(BUILD) && touch $(UI_STAMP).new && npm --prefix ui run --silent build && mv $(UI_STAMP).new $(UI_STAMP); \
	  fi; \
	fi

build: ui
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja; fi
	cmake --build $(BUILD) -j $(JOBS)

bench: build
	scripts/bench $(BUILD)

# The USB/IP parser under libFuzzer (clang, separate build) for FUZZ_SECONDS; new inputs go to
# $(BUILD)-fuzz/corpus, the committed seeds in tests/fuzz/corpus are only read.
FUZZ_SECONDS ?= 60
fuzz: setup
	cmake -S tests/fuzz -B $(BUILD)-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ && cmake --build $(BUILD)-fuzz && mkdir -p $(BUILD)-fuzz/corpus && $(BUILD)-fuzz/usbip_parser_fuzz -max_total_time=$(FUZZ_SECONDS) -timeout=10 -rss_limit_mb=2048 $(BUILD)-fuzz/corpus tests/fuzz/corpus

clean:
	rm -rf $(BUILD) $(BUILD)-fuzz ui/dist
