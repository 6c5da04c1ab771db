# Shared by the .deb's and the .rpm's scripts. $root is the root of the
# system being changed: empty, or dpkg's DPKG_ROOT for an install into a
# directory. The user's name follows the distribution's convention; the
# .rpm's build writes the RHEL family's.
kelvane_user=_kelvane
kelvane_etc=$root/etc/kelvane
kelvane_cfg=$kelvane_etc/kelvane_agent_plugin_cfg.json
kelvane_mask=$root/etc/tmpfiles.d/kelvane-plugin.conf
# A file of that name in /etc, even an empty one, replaces the package's.
kelvane_mask_text="# Made by kelvane-plugin: /etc/kelvane was there, set up by hand, and keeps its owner and mode."

# The user and group, /etc/kelvane and, when there is no configuration, the
# example one. Run at every install and upgrade; what is there already is
# kept. An /etc/kelvane that belongs to another user is an operator's own
# set-up (1.0.0 made none, its guide had the agent's user own it): the
# package's line for it is masked, so neither this nor a boot changes it.
kelvane_setup() {
  if command -v systemd-sysusers >/dev/null 2>&1; then
    systemd-sysusers ${root:+--root="$root"} kelvane-plugin.conf
  elif [ -n "$root" ] || ! getent passwd "$kelvane_user" >/dev/null; then
    # Without systemd-sysusers (images without systemd) the same user, made
    # as the distribution's tools make system users; 9 means it exists.
    rc=0
    useradd ${root:+--root "$root"} --system --user-group --home-dir /nonexistent \
      --no-create-home --shell /usr/sbin/nologin \
      --comment "kelvane-plugin host state plug-in" "$kelvane_user" || rc=$?
    [ "$rc" = 0 ] || [ "$rc" = 9 ]
  fi
  if [ -d "$kelvane_etc" ] && [ ! -e "$kelvane_mask" ] && [ ! -L "$kelvane_mask" ] &&
    [ "$(stat -c %U "$kelvane_etc")" != "$kelvane_user" ]; then
    mkdir -p "$root/etc/tmpfiles.d"
    printf '%s\n' "$kelvane_mask_text" >"$kelvane_mask"
    echo "kelvane-plugin: $kelvane_etc belongs to $(stat -c %U "$kelvane_etc"): kept as it is" \
      "($kelvane_mask masks the package's owner and mode)" >&2
  fi
  if command -v systemd-tmpfiles >/dev/null 2>&1; then
    systemd-tmpfiles ${root:+--root="$root"} --create kelvane-plugin.conf
  elif [ ! -d "$kelvane_etc" ]; then
    mkdir -m 2775 "$kelvane_etc"
    chown "$kelvane_user:$kelvane_user" "$kelvane_etc"
  fi
  # Never a conffile: the configuration route rewrites this file.
  if [ -d "$kelvane_etc" ] && [ ! -e "$kelvane_cfg" ] && [ ! -L "$kelvane_cfg" ]; then
    cp "$root/usr/share/kelvane-plugin/kelvane_agent_plugin_cfg.json" "$kelvane_cfg.new"
    chown --reference="$kelvane_etc" "$kelvane_cfg.new"
    chmod 0664 "$kelvane_cfg.new"
    mv "$kelvane_cfg.new" "$kelvane_cfg"
  fi
}

# Whether systemd runs this system (not a container without it, not an
# install into another root).
kelvane_systemd_running() {
  [ -z "$root" ] && [ -d /run/systemd/system ]
}
