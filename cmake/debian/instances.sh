# The instances of the program: the units in a unit folder that `Verkbro /install` wrote, known by
# the ExecStart line it writes: the program's path in quotes, the switches after it. A unit that
# runs another program, or this one from another folder, is not an instance.
verkbro_instances() {
  for verkbro_unit in "$1"/*.service; do
    [ -f "$verkbro_unit" ] || continue
    if grep -q '^ExecStart="/opt/verkbro/Verkbro"' "$verkbro_unit"; then
      basename "$verkbro_unit"
    fi
  done
}

# Whether systemd runs this machine and the package goes to its own root (not `dpkg --root`): only
# then is there an instance to restart or stop. A container or a build machine has none.
verkbro_systemd_runs() {
  [ -z "${DPKG_ROOT:-}" ] && [ -d /run/systemd/system ]
}

# Runs `systemctl <action> <unit>` for each instance, one after the other. A failing call (an instance
# that does not stop in time, a unit systemd refuses) is left to the administrator and never fails
# the package operation.
verkbro_each_instance() {
  verkbro_instances /etc/systemd/system | while read -r verkbro_name; do
    systemctl "$1" "$verkbro_name" </dev/null || true
  done
}
