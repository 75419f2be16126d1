#!/bin/sh
# The browser starts this launcher, named by the messaging manifest, with the extension's origin as
# its one argument. The host also needs the descriptor that the runtime writes into the `bridge`
# folder of its data folder; the installed tree serves the runtime whose data folder is Kovra in the
# user's configuration folder.
here=$(dirname "$(readlink -f "$0")")
data="${XDG_CONFIG_HOME:-$HOME/.config}/Kovra"
exec "$here/kovra-native-host" --descriptor "$data/bridge/extension.json" "$@"
