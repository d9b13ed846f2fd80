#!/usr/bin/env bash
# Build resources/plugin_deploy.ico from the hand-drawn pixel art in
# resources/icon/plugin_deploy_{16,32,48}.xpm.
#
# Output: one icon group with nine BMP-format images, in this order:
#   16x16, 32x32, 48x48  x  4 bpp (16 colours), 8 bpp (256 colours), 32 bpp (alpha)
# The 4 bpp images use the 16 standard Windows colours (see palette16 below).
#
# The result is deterministic: the intermediate PNGs carry no timestamps or
# other metadata, and icotool only looks at their pixels.  Everything is built
# in a temporary directory; the .ico is replaced only once the build and the
# checks below have succeeded.
#
# All entries are BMP (DIB) images by default, which every Windows version can
# load.  Setting ICON_PNG32=1 stores the three 32 bpp images as PNG instead
# (Vista and later only), which shrinks the file from about 25 KB to about 11 KB.
#
# Needs: ImageMagick 6 (/usr/bin/convert) and icoutils (icotool).
# Usage: [ICON_PNG32=1] tools/make-icon.sh [output.ico]
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
src_dir=$root/resources/icon
out=${1:-$root/resources/plugin_deploy.ico}

# Use the system ImageMagick explicitly; another "convert" may come first on PATH.
CONVERT=${CONVERT:-/usr/bin/convert}
ICOTOOL=${ICOTOOL:-$(command -v icotool || true)}

die() { echo "make-icon: $*" >&2; exit 1; }

[ -x "$CONVERT" ] || die "ImageMagick convert not found at $CONVERT"
if [ -z "$ICOTOOL" ] || [ ! -x "$ICOTOOL" ]; then die "icotool (icoutils) not found"; fi

sizes=(16 32 48)
depths=(4 8 32)

tmp=$(mktemp -d "${TMPDIR:-/tmp}/make-icon.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# Keep ImageMagick from writing anything that depends on time or environment.
png_opts=(
  -strip
  -define 'png:exclude-chunks=date,time,tIME,tEXt,zTXt,iTXt,bKGD,pHYs'
  +set date:create +set date:modify +set date:timestamp
)

# The 4 bpp images are shown only on a 16-colour display, and that display
# has just the 16 standard Windows colours: it would put the nearest of them in
# place of every colour of a palette of our own.  So those images are drawn in
# the standard colours themselves, each colour of the art taken to its nearest,
# and look here as they will look there.  The palette image ends with a
# transparent entry; without one, -remap would make transparent pixels opaque.
standard16=(000000 800000 008000 808000 000080 800080 008080 C0C0C0
            808080 FF0000 00FF00 FFFF00 0000FF FF00FF 00FFFF FFFFFF)
palette16=$tmp/palette16.png
"$CONVERT" "${standard16[@]/#/xc:#}" 'xc:rgba(0,0,0,0)' +append \
  "${png_opts[@]}" "PNG32:$palette16"

ico_args=()
for s in "${sizes[@]}"; do
  xpm=$src_dir/plugin_deploy_$s.xpm
  [ -f "$xpm" ] || die "missing source picture $xpm"

  # Full-colour RGBA master.  XPM "None" becomes fully transparent black, so
  # the colour behind transparent pixels is always the same.
  master=$tmp/i${s}_32.png
  "$CONVERT" "$xpm" -alpha set -background 'rgba(0,0,0,0)' -alpha background \
    "${png_opts[@]}" "PNG32:$master"

  w=$("$CONVERT" "$master" -format '%w' info:)
  h=$("$CONVERT" "$master" -format '%h' info:)
  if [ "$w" != "$s" ] || [ "$h" != "$s" ]; then
    die "$xpm is ${w}x${h}, expected ${s}x${s}"
  fi

  # Palette versions.  Alpha is reduced to on/off first (the BMP AND mask is
  # one bit); no dithering, so flat pixel-art areas stay flat.  The 8 bpp
  # image keeps the art's own colours (one palette slot is left for the
  # transparent colour); the 4 bpp image is mapped onto the standard colours.
  for d in 4 8; do
    if [ "$d" = 4 ]; then
      reduce=(-remap "$palette16")
    else
      reduce=(-colors 255)
    fi
    "$CONVERT" "$master" -channel A -threshold 50% +channel \
      +dither "${reduce[@]}" \
      -alpha set -background 'rgba(0,0,0,0)' -alpha background \
      "${png_opts[@]}" "PNG32:$tmp/i${s}_$d.png"
    used=$("$CONVERT" "$tmp/i${s}_$d.png" -format '%k' info:)
    [ "$used" -le $(( 1 << d )) ] || die "${s}px: $used colours do not fit in $d bpp"
  done

  ico_args+=(-b 4 "$tmp/i${s}_4.png" -b 8 "$tmp/i${s}_8.png")
  if [ "${ICON_PNG32:-0}" = 1 ]; then
    ico_args+=(--raw="$master")
  else
    ico_args+=(-b 32 "$master")
  fi
done

"$ICOTOOL" -c -o "$tmp/out.ico" "${ico_args[@]}"

# Check the result: exactly nine images, every size/depth pair present once.
listing=$("$ICOTOOL" -l "$tmp/out.ico")
count=$(printf '%s\n' "$listing" | grep -c -- '--icon')
[ "$count" -eq 9 ] || die "expected 9 images, icotool lists $count"
for s in "${sizes[@]}"; do
  for d in "${depths[@]}"; do
    n=$(printf '%s\n' "$listing" |
        grep -c -- "--width=$s --height=$s --bit-depth=$d " || true)
    [ "$n" -eq 1 ] || die "expected one ${s}x${s} ${d}-bit image, found $n"
  done
done

mkdir -p "$(dirname "$out")"
cp "$tmp/out.ico" "$out.tmp.$$"
mv -f "$out.tmp.$$" "$out"
echo "make-icon: wrote $out ($(wc -c < "$out") bytes)"
