# Sourced by the desktop tests.
#
# private_bus_config DIR [LISTEN]: writes DIR/session.conf, a session bus listening in DIR (or at
# the D-Bus address LISTEN) whose only service folder is the empty DIR/services, so nothing (no
# notification server) can be started on it unless the test starts it.
private_bus_config() {
  local bus=$1 listen=${2:-unix:dir=$1}
  mkdir "$bus/services"
  cat >"$bus/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>$listen</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$bus/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}
