# The two commands of this project. Both set up a fresh Debian machine first (as root: missing packages
# are installed with apt-get), then configure and build.
#   make run   - boot the embedded default board in the simulated notebook, running the shipped PE images
#   make test  - build everything (host, sanitizer and UEFI images) and run every test
# Optional, not part of make test (it boots a virtual machine with software emulation):
#   make uefi-smoke - load and start the UEFI images in real firmware under QEMU
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build/default
SAN_BUILD := build/sanitize

PACKAGES := build-essential cmake ninja-build clang lld llvm libclang-rt-14-dev \
            libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev libssl-dev \
            binutils efibootmgr pciutils tpm2-tools swtpm acpica-tools valgrind
SMOKE_PACKAGES := qemu-system-x86 ovmf mtools

.PHONY: all deps configure build run test uefi-smoke clean

all: build

# $(call install-missing,PACKAGES[,APT-OPTIONS]): install those of PACKAGES that are missing (needs root).
define install-missing
@missing=$$(for p in $(1); do dpkg-query -W -f='$${Status}\n' $$p 2>/dev/null | grep -q 'install ok installed' || echo $$p; done); \
if [ -n "$$missing" ]; then \
  echo "Installing: $$missing"; \
  if [ "$$(id -u)" != 0 ]; then echo "missing packages need root: $$missing" >&2; exit 1; fi; \
  export DEBIAN_FRONTEND=noninteractive; apt-get update -qq && apt-get install -y -qq $(2) $$missing; \
fi
endef

deps:
	$(call install-missing,$(PACKAGES))

configure: deps
	@[ -f $(BUILD)/build.ninja ] || cmake --preset default

build: configure
	cmake --build --preset default -j $(JOBS)

run: build
	$(BUILD)/Tools/boardsim/boardsim boot --images efi

test: build
	@[ -f $(SAN_BUILD)/build.ninja ] || cmake --preset sanitize
	cmake --build --preset sanitize -j $(JOBS)
	ctest --preset default -j $(JOBS)
	ctest --preset sanitize -j $(JOBS)

uefi-smoke: build
	$(call install-missing,$(SMOKE_PACKAGES),--no-install-recommends)
	Tools/uefi-smoke/run.sh $(BUILD)/Images

clean:
	rm -rf build
