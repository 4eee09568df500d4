
set terminal pngcairo size 1400,608 font ",10"
set output "ratios.png"
set title "Peer's time over mavrek's on a file (median over the repetitions; right of 1, mavrek is faster)"
set logscale x 10
set xrange [0.05:500]
set yrange [17.8:-0.8]
set grid xtics
set key outside right top
set xlabel "peer ÷ mavrek file (log scale)"
set arrow from 1, graph 0 to 1, graph 1 nohead lw 2 lc rgb "black"
set key autotitle columnhead
plot "ratios.dat" using (NaN):0:ytic(1) notitle, \
     for [c=2:7] "" using c:($0 + (c - 4.5) * 0.11) with points pt 7 ps 1.2 title columnhead(c)

set terminal pngcairo size 1000,600 font ",10"
set output "sweep.png"
unset arrow
set key noautotitle
set yrange [*:*]
set ytics auto
set style data linespoints
set title "mavrek on a file: time against live blocks (16-256 B each)"
set logscale x 10
set logscale y 10
set xrange [*:*]
set yrange [*:*]
set xlabel "live blocks"
set ylabel "ns"
set key outside right top
set ytics auto
plot "sweep.dat" using 1:2 title "random step (free+malloc)", \
     "" using 1:4 title "walk, per block", \
     "" using 1:5 title "checker, per block", \
     "" using 1:6 title "leak scan, per block"
