# SPDX-License-Identifier: Apache-2.0
# Sourced by the fetch scripts: apt under a private configuration in a
# directory of the build tree. The machine's own apt state and settings are
# only read, never changed.
#   private_apt DIR TYPE [ARCH]
# sets apt_options to the machine's mirrors, suites and signing keys, with
# entries of TYPE (deb or deb-src) and, with ARCH, that architecture alone;
# the index and the cache live in DIR, and the index is fetched.
private_apt() {
  local private=$1 type=$2 arch=${3:-} file
  mkdir -p "$private/sources.list.d" "$private/lists/partial" "$private/cache/archives/partial"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -e "$file" ] || continue
    sed -E "s/^Types:.*/Types: $type/" "$file" >"$private/sources.list.d/$(basename "$file")"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -e "$file" ] || continue
    sed -nE "s/^deb([[:space:]])/$type\\1/p" "$file" >"$private/sources.list.d/$(basename "$file" .list)-$type.list"
  done
  apt_options=(
    -o Dir::Etc::SourceList=/dev/null
    -o Dir::Etc::SourceParts="$private/sources.list.d"
    -o Dir::State::Lists="$private/lists"
    -o Dir::Cache="$private/cache"
    -o APT::Sandbox::User="$(id -un)"
    -o Debug::NoLocking=1
  )
  # Another architecture's packages, whatever dpkg's own architectures are.
  if [ -n "$arch" ]; then
    apt_options+=(-o APT::Architecture="$arch" -o APT::Architectures::="$arch" -o Dir::State::status=/dev/null)
  fi
  apt-get "${apt_options[@]}" -qq update
}
