# Sourced by the scripts that wait for a server they started (run.sh, the installation price).

# Whether the process $1 itself listens on 127.0.0.1:$2. Another program that took the port
# the server picked (between its pick and its bind) would answer a mere connection in its
# place, and what is then sent to the port reaches that program.
listens_on() {
  local address inode="" here state node link
  address=$(printf '0100007F:%04X' "$2")
  # Columns: slot, local address, remote address, state (0A: listening), ..., inode (10th).
  while read -r _ here _ state _ _ _ _ _ node _; do
    if [ "$here" = "$address" ] && [ "$state" = 0A ]; then inode=$node; fi
  done < /proc/net/tcp
  [ -n "$inode" ] && [ "$inode" != 0 ] || return 1
  for link in /proc/"$1"/fd/*; do
    [ "$(readlink "$link" 2>/dev/null)" = "socket:[$inode]" ] && return 0
  done
  return 1
}
