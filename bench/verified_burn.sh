# Sourced by bench.sh after the close-to-the-limit run: the same 1 MiB burn
# with the timing model, now timed to the end of the read-back that follows
# the partition's last write (the verified burn), against the nominal time.
# Uses LIMIT_REPORT (that run's report), up_nominal, row, calc, holds and NOTES.
vb=$(python3 - "$LIMIT_REPORT" <<'PY'
import json, sys
part = json.load(open(sys.argv[1]))["flash"]["mtd2"]
if None in (part.get("first_erase_s"), part.get("last_write_s"), part.get("last_read_s")):
    sys.exit("the device saw no erase, write and read on mtd2")
print(part["last_read_s"] - part["first_erase_s"], part["last_read_s"] - part["last_write_s"],
      part["model_s"])
PY
) || die "no read-back figures in $LIMIT_REPORT"
read -r vb_s vb_read_s vb_model <<<"$vb"
vb_r=$(calc "$vb_s / $up_nominal")
row "Verified burn (1 MiB, timing model, read-back included)" \
  "$(printf %.3f "$vb_s") s, of which read-back $(printf %.1f "$(calc "$vb_read_s * 1000")") ms; nominal $(printf %.3f "$up_nominal") s (the model slept $(printf %.3f "$vb_model") s): $(printf %.4f "$vb_r") x" \
  "<= 1.01 x nominal" "$(holds "$vb_r" "<=" 1.01)"
NOTES+=("Verified burn: the close-to-the-limit run timed from the first erase request to the answer of the last read of partition 2, the read-back of the written megabyte (16 KiB reads) that follows its last write; the read-back costs no model time (NOR reads are fast), only request overhead.")
