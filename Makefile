# The commands a user types; CMake and Ninja do the work underneath.
BUILD     ?= build
ASAN      ?= $(BUILD)/asan
FUZZ      ?= $(BUILD)/fuzz
JOBS      ?= $(shell nproc)
FUZZ_SECONDS ?= 20

.PHONY: all bootstrap configure check unit asan fuzz run clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

bootstrap:
	@BUILD_DIR=$(abspath $(BUILD)) scripts/bootstrap.sh

configure: $(BUILD)/build.ninja

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

$(ASAN)/build.ninja:
	cmake -S . -B $(ASAN) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=ON \
	  -DORVEX_BUILD_FACTS_DIR=$(abspath $(BUILD))/generated >/dev/null

$(FUZZ)/build.ninja:
	cmake -S . -B $(FUZZ) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_FUZZ=ON \
	  -DORVEX_BUILD_FACTS_DIR=$(abspath $(BUILD))/generated \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null

# Every test: the unit and boot tests of the main build, the unit tests again
# under ASan+UBSan, and a short run of each fuzz target.
check: bootstrap $(BUILD)/build.ninja $(ASAN)/build.ninja $(FUZZ)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	cmake --build $(ASAN) -j $(JOBS)
	cmake --build $(FUZZ) -j $(JOBS)
	scripts/run-tests.sh $(BUILD) $(ASAN) $(FUZZ) $(FUZZ_SECONDS)

run: bootstrap all
	@scripts/run-qemu.sh $(BUILD)

clean:
	rm -rf $(BUILD)
