# Sourced by bench.sh after the close-to-the-limit rounds: the same 1 MiB burns
# with the timing model, now timed to the end of the read-back that follows
# the partition's last write (the verified burn), against the nominal time of
# the erases, the writes and the read-back's reads at the model's read rate.
# Uses rounds-whole.txt (columns 5 and 6: from the first erase to the end of
# the last read, and the read-back), up_nominal, one_mib, READ_MB_S, FIG, row,
# calc, holds and NOTES.
vb_nominal=$(calc "$up_nominal + $one_mib / ($READ_MB_S * 1000000)")
read -r vb_r vb_lo vb_hi vb_k < <($FIG ci "$WORK/rounds-whole.txt" "c[4] / $vb_nominal") ||
  die "no read-back figures in $WORK/rounds-whole.txt"
read -r vb_s _ _ _ < <($FIG ci "$WORK/rounds-whole.txt" 'c[4]')
read -r vb_read_s _ _ _ < <($FIG ci "$WORK/rounds-whole.txt" 'c[5]')
row "Verified burn (1 MiB, timing model, read-back included)" \
  "$(printf %.3f "$vb_s") s, of which read-back $(printf %.1f "$(calc "$vb_read_s * 1000")") ms (medians); nominal $(printf %.3f "$vb_nominal") s (the read-back's $(printf %.1f "$(calc "$one_mib / ($READ_MB_S * 1000)")") ms at $READ_MB_S MB/s included): $(printf %.4f "$vb_r") x (95 % interval $(printf %.4f "$vb_lo")..$(printf %.4f "$vb_hi"), $vb_k rounds)" \
  "<= 1.01 x nominal: the interval's upper end" "$(holds "$vb_hi" "<=" 1.01)"
NOTES+=("Verified burn: each close-to-the-limit round timed from the first erase request to the answer of the last read of partition 2, the read-back of the written megabyte (16 KiB reads) that follows its last write, against the nominal time of its erases and writes plus the read-back's bytes at the model's read rate ($READ_MB_S MB/s); the median of the rounds' ratios with its 95 % interval, judged by the interval's upper end.")
