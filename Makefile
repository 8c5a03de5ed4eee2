# The two commands of the README: `make run` and `make test`.
BUILD_DIR ?= build
# A second tree for the tests under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer.
SAN_BUILD_DIR ?= build-asan
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
RUN_ARGS ?= -playlist-features

.PHONY: all deps configure build run test test-sanitized bench clean

all: build

deps:
	./scripts/install-deps

configure:
	cmake -S . -B $(BUILD_DIR) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

run: deps build
	$(BUILD_DIR)/bin/veltrano-server $(RUN_ARGS)

test: deps
	$(MAKE) build CMAKE_FLAGS="$(CMAKE_FLAGS) -DVELTRANO_WERROR=ON"
	./scripts/start-test-services
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) --timeout 600
	$(MAKE) test-sanitized

# The tests again under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer, in a second tree; any report fails this step
# (see scripts/run-sanitized-tests). `make test` ends with it.
test-sanitized: deps
	cmake -S . -B $(SAN_BUILD_DIR) $(CMAKE_FLAGS) -DVELTRANO_WERROR=ON -DVELTRANO_SANITIZE=ON
	cmake --build $(SAN_BUILD_DIR) -j $(JOBS)
	./scripts/start-test-services
	./scripts/run-sanitized-tests $(SAN_BUILD_DIR) $(JOBS)

bench: deps
	$(MAKE) build CMAKE_FLAGS="$(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release"
	./scripts/run-benchmarks $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SAN_BUILD_DIR)
