#!/usr/bin/env bash
# Loads and starts UEFI driver images in real firmware: the virtual-machine firmware image under QEMU with
# software emulation. The images go onto a small FAT disk together with a startup.nsh that the firmware's
# built-in shell runs by itself; the shell's `load` both loads and starts an image and prints the entry
# point's status. Installs nothing: it says which packages are missing.
#
#   run.sh [--timeout SECONDS] [--log FILE] IMAGE_DIR [NAME.efi ...]
#
# Without names every *.efi in IMAGE_DIR is loaded, in name order. An image is expected to start with
# Success unless expected-status (next to this script) declares, with its reason, the status its entry
# point returns in this firmware (one that lacks the notebook's platform services); that status then
# counts as a pass and any other, Success included, as a failure. Exit status: 0 every image started as
# expected, 1 some image did not (what the firmware printed is shown), 2 bad usage or missing tools.
set -euo pipefail

usage() {
  echo "usage: $0 [--timeout SECONDS] [--log FILE] IMAGE_DIR [NAME.efi ...]" >&2
  exit 2
}

timeout_s=180
log_out=
while [[ $# -gt 0 ]]; do
  case $1 in
    --timeout) [[ $# -ge 2 && $2 =~ ^[1-9][0-9]*$ ]] || usage; timeout_s=$2; shift 2 ;;
    --log) [[ $# -ge 2 && -n $2 ]] || usage; log_out=$2; shift 2 ;;
    -h | --help) usage ;;
    --) shift; break ;;
    -*) echo "unknown option: $1" >&2; usage ;;
    *) break ;;
  esac
done
[[ $# -ge 1 ]] || usage
image_dir=$1
shift
[[ -d $image_dir ]] || { echo "not a directory: $image_dir" >&2; exit 2; }

missing=()
command -v qemu-system-x86_64 >/dev/null || missing+=(qemu-system-x86)
{ command -v mformat >/dev/null && command -v mcopy >/dev/null; } || missing+=(mtools)
command -v timeout >/dev/null || missing+=(coreutils)

# The plain 4 MiB build carries the built-in shell and needs no SMM-capable machine; the Secure Boot
# builds do not fit this check.
if [[ -n ${OVMF_CODE:-} || -n ${OVMF_VARS:-} ]]; then
  code=${OVMF_CODE:-}
  vars=${OVMF_VARS:-}
  if [[ ! -f $code || ! -f $vars ]]; then
    echo "OVMF_CODE and OVMF_VARS must both name existing firmware files" >&2
    exit 2
  fi
else
  code=''
  vars=''
  for suffix in _4M ''; do
    if [[ -f /usr/share/OVMF/OVMF_CODE$suffix.fd && -f /usr/share/OVMF/OVMF_VARS$suffix.fd ]]; then
      code=/usr/share/OVMF/OVMF_CODE$suffix.fd
      vars=/usr/share/OVMF/OVMF_VARS$suffix.fd
      break
    fi
  done
  [[ -n $code ]] || missing+=(ovmf)
fi
if [[ ${#missing[@]} -gt 0 ]]; then
  echo "missing: ${missing[*]}  (install with: apt-get install --no-install-recommends ${missing[*]})" >&2
  exit 2
fi

images=()
if [[ $# -gt 0 ]]; then
  images=("$@")
else
  while IFS= read -r -d '' path; do
    images+=("$(basename "$path")")
  done < <(find "$image_dir" -maxdepth 1 -type f -name '*.efi' -print0 | sort -z)
fi
[[ ${#images[@]} -gt 0 ]] || { echo "no .efi images in $image_dir" >&2; exit 2; }
for name in "${images[@]}"; do
  # The name goes into a shell script and is matched in the firmware's output: keep it plain.
  if [[ ! $name =~ ^[A-Za-z0-9_+-][A-Za-z0-9_.+-]*\.efi$ ]]; then
    echo "unusable image name (letters, digits, _ + - . only, ending in .efi): $name" >&2
    exit 2
  fi
  [[ -f $image_dir/$name ]] || { echo "no such image: $image_dir/$name" >&2; exit 2; }
done

# expected-status: "NAME.efi  Status Text  # reason" per line; blank lines and # comments are ignored.
declare -A expected_status=() expected_reason=()
expected_file=$(dirname "$0")/expected-status
if [[ -f $expected_file ]]; then
  while IFS= read -r entry || [[ -n $entry ]]; do
    [[ $entry =~ ^[[:space:]]*(#|$) ]] && continue
    if [[ ! $entry =~ ^([A-Za-z0-9_.+-]+\.efi)[[:space:]]+([A-Za-z][A-Za-z ]*[A-Za-z])[[:space:]]*#[[:space:]]*(.+)$ ]]; then
      echo "$expected_file: unreadable line (NAME.efi  Status  # reason): $entry" >&2
      exit 2
    fi
    expected_status[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    expected_reason[${BASH_REMATCH[1]}]=${BASH_REMATCH[3]}
  done <"$expected_file"
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/uefi-smoke.XXXXXX")
trap 'rm -rf "$work"' EXIT

begin_marker=uefi-smoke-begin
end_marker=uefi-smoke-end
{
  printf 'echo -off\r\n'
  printf 'echo "%s"\r\n' "$begin_marker"
  for name in "${images[@]}"; do
    printf 'load fs0:\\%s\r\n' "$name"
  done
  printf 'echo "%s"\r\n' "$end_marker"
  printf 'reset -s\r\n'
} >"$work/startup.nsh"

# Room for the images twice over; FAT needs no partition table for the firmware to find it.
total_kib=$(du -k -c "${images[@]/#/$image_dir/}" | tail -n 1 | cut -f 1)
disk_mib=$((total_kib * 2 / 1024 + 16))
truncate -s "${disk_mib}M" "$work/disk.img"
mformat -i "$work/disk.img" -v SMOKE ::
mcopy -i "$work/disk.img" "${images[@]/#/$image_dir/}" "$work/startup.nsh" ::/
cp "$vars" "$work/vars.fd"
: >"$work/serial.log"

echo "uefi-smoke: ${#images[@]} image(s) in $code under QEMU (software emulation), up to ${timeout_s}s"
qemu_status=0
# -nodefaults leaves our disk the only file system, so it is fs0; -no-reboot turns any reset into an exit.
timeout "$timeout_s" qemu-system-x86_64 -nodefaults -machine q35 -accel tcg -m 256 -display none \
  -serial "file:$work/serial.log" -no-reboot -net none \
  -drive "if=pflash,format=raw,readonly=on,file=$code" \
  -drive "if=pflash,format=raw,file=$work/vars.fd" \
  -drive "format=raw,file=$work/disk.img" </dev/null || qemu_status=$?

# The console is a terminal: drop carriage returns and escape sequences before reading it.
tr -d '\r' <"$work/serial.log" | sed 's/\x1b\[[0-9;?=]*[A-Za-z]//g' >"$work/console.log"
[[ -z $log_out ]] || cp "$work/console.log" "$log_out"

show_tail() {
  echo "--- last lines of the firmware console ---"
  tail -n 30 "$work/console.log"
}

if [[ $qemu_status -eq 124 ]]; then
  echo "FAIL: the virtual machine did not finish within ${timeout_s}s"
elif [[ $qemu_status -ne 0 ]]; then
  echo "FAIL: qemu-system-x86_64 exited with status $qemu_status"
fi
if ! grep -qx "$begin_marker" "$work/console.log"; then
  echo "FAIL: the firmware's shell never ran startup.nsh"
  show_tail
  exit 1
fi

failed=0
for name in "${images[@]}"; do
  prefix="Image 'FS0:\\$name' loaded at "
  line=$(grep -F -- "$prefix" "$work/console.log" | head -n 1 || true)
  declared=${expected_status[$name]:-}
  started_with=$(grep -F -- "Image 'FS0:\\$name' error in StartImage: " "$work/console.log" | head -n 1 || true)
  started_with=${started_with##*: }
  if [[ -n $declared && $started_with == "$declared" ]]; then
    echo "ok    $name  (entry returned $declared, as declared: ${expected_reason[$name]})"
  elif [[ -z $declared && -n $line && $line == "$prefix"*" - Success" ]]; then
    address=${line#"$prefix"}
    echo "ok    $name  (loaded at ${address% - Success})"
  else
    failed=1
    echo "FAIL  $name"
    # Whatever the shell said about this image: a start status, "is not an image", "File not found"...
    said=$(grep -F -- "$name" "$work/console.log" | grep -v -x "Shell> .*" || true)
    if [[ -n $said ]]; then
      while IFS= read -r said_line; do echo "        $said_line"; done <<<"$said"
    else
      echo "        (no status: it never returned, or the shell never reached it)"
    fi
  fi
done

if ! grep -qx "$end_marker" "$work/console.log"; then
  echo "FAIL: the shell did not reach the end of startup.nsh"
  show_tail
  exit 1
fi
[[ $qemu_status -eq 0 && $failed -eq 0 ]] || exit 1
echo "uefi-smoke: all ${#images[@]} image(s) loaded and started as expected"
