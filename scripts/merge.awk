# The list file by the merge's definition, as a whole process: every live
# line, then every replicated line whose name, with A to Z folded, is not
# a live name. The name is the text after a line's last tab.
#   LC_ALL=C awk -f scripts/merge.awk LIVE-FILE REPLICATED-FILE
BEGIN { FS = "\t" }
{ sub(/\r$/, "") }
$0 == "" { next }
FNR == NR { live[tolower($NF)] = 1; print (NF > 1 ? $0 : "\t" $0); next }
!(tolower($NF) in live) { print (NF > 1 ? $0 : "\t" $0) }
