# make test   installs what is missing, builds with warnings as errors and runs the whole suite.
# make build  configures and builds only.
# make demo   runs one instance against the node-opcua and SAP test peers, steers it from a remote client
#             and sends it a machine request.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: test build deps clean demo

test: deps build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

build:
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

demo:
	BUILD=$(BUILD) JOBS=$(JOBS) scripts/demo

deps:
	scripts/install-deps

clean:
	rm -rf $(BUILD)
