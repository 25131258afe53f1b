# Draws the README's cost chart from the data file that bench/growth.py keeps,
# and prints the growth of the time per position that it fits.
#
# Usage: gnuplot -c bench/growth.gp DATA_FILE SVG_FILE
#        (for the README's: doc/recursion-cost.dat doc/recursion-cost.svg)
data = ARG1
set terminal svg size 860,820 dynamic enhanced font "sans,15" background "white"
set encoding utf8
set output ARG2

# The file's first line after its comments names the columns, and the
# legends come from there.
set datafile columnheaders
# Before any range is set, which stats would apply.
stats data using 1 name "position" nooutput
stats data using 3 name "work" nooutput
stats data using 4 name "loop" nooutput
stats data using 5 name "seconds" nooutput
last = int(position_max)
# Least squares of log(time) on the position, over the upper half, where the
# cost of the call tree outweighs that of the one call around it.
first = last / 2 + 1
set fit nolog quiet
fit [first:last] intercept + slope * x data using 1:(log($5)) via intercept, slope
phi = (1 + sqrt(5)) / 2
set print "-"
print sprintf("growth per position: %.2f (golden ratio %.3f)", exp(slope), phi)
if (last >= 12) {
    stats data every ::11::11 using 3 name "recursion12" nooutput
    stats data every ::11::11 using 4 name "loop12" nooutput
}

set multiplot layout 2,1 title "{/:Bold What the definitions add, and what getTermFib(n) took as built}"
set xrange [0:last + 1]
set xtics 5
set mxtics 5
set logscale y
set format y "10^{%L}"
set grid xtics ytics
set key top left reverse Left box opaque
set border lw 1.2
# The same left and right edges for both panels, so their positions line up.
set lmargin at screen 0.12
set rmargin at screen 0.97

set title "Additions to reach position n, counted from the two definitions\n(from position 3: below it neither adds, and a log scale has no 0)"
set ylabel "additions"
# Room above the curves for the legend.
set yrange [0.5:(work_max > loop_max ? work_max : loop_max) * 30]
if (last >= 12) {
    top12 = recursion12_min > loop12_min ? recursion12_min : loop12_min
    set arrow 1 from 12, graph 0 to 12, top12 * 6 nohead dt 3 lw 1.5 back
    set label 1 sprintf("the report's term 12:\n%d against %d", \
                        recursion12_min, loop12_min) at 11.6, top12 * 12 right front
}
plot data using 1:3 with linespoints pt 7 ps 0.6 lw 2 lc rgb "#c0392b" \
         title columnheader(3), \
     data using 1:4 with linespoints pt 5 ps 0.6 lw 2 lc rgb "#2471a3" \
         title columnheader(4)
unset label 1
unset arrow 1

set title "Time of one call of getTermFib(n), measured in the build that the legend names"
set xlabel "position n (one-based)"
set ylabel "time per call"
# Room above the points for the legend, which is as wide as the panel.
set yrange [seconds_min / 2:seconds_max * 3000]
set ytics ("1 ns" 1e-9, "10 ns" 1e-8, "100 ns" 1e-7, "1 µs" 1e-6, "10 µs" 1e-5, \
           "100 µs" 1e-4, "1 ms" 1e-3, "10 ms" 1e-2, "100 ms" 1e-1, "1 s" 1, "10 s" 10)
plot data using 1:5 with points pt 7 ps 0.8 lc rgb "#c0392b" title columnheader(5), \
     first <= x && x <= last ? exp(intercept + slope * x) : NaN with lines lw 2 dt 2 \
         lc rgb "#222222" title sprintf("fit over n = %d–%d: ×%.2f per position (φ = %.3f)", \
                                        first, last, exp(slope), phi)
unset multiplot
