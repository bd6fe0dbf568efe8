#!/usr/bin/awk -f
# One client's arrivals from a WAN benchmark run kept with --keep (cN.lat), as a trace the
# playback buffer's tests replay. Per block, in order: its arrival less its nominal capture
# time (the first stamp plus 10 ms per block, the server's capture buffer), in tenths of a
# millisecond, so a capture that ran late shows as the lateness the client saw; "skip N"
# where N blocks never came (the server left them out while the link was down).
#
#   awk -f bench/wan/trace.awk -v title="..." KEPT/c1.lat > tests/audio/fixtures/NAME.trace
BEGIN { block_ns = 10000000 }
$1 == "B" {
  if (!started) {
    started = 1
    first = $2
    last = $2
    n = 0
    if (title != "") print "# " title
    print "# per block: arrival less nominal capture time, 0.1 ms; skip N: N blocks left out"
  } else {
    # Stamps wander by a few ms (the capture's own scheduling); only a jump of more than
    # four blocks is audio left out.
    gap = $2 - last
    step = gap > 4 * block_ns ? int(gap / block_ns + 0.5) : 1
    if (step > 1) print "skip", step - 1
    n += step
    last = $2
  }
  printf "%d\n", int(($3 - (first + n * block_ns)) / 100000 + 0.5)
}
