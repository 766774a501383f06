# SPDX-License-Identifier: LGPL-2.1-or-later
# The second baseline for channellog's listing: awk writing the same bytes as
# `channellog --format json|csv|table` for a generated log (plain names, no escapes), with local
# time taken as UTC (bench/run sets TZ=UTC).
#   awk -v format=json|csv|table -v count=<entries> -f bench/listing.awk <log file>
function civil(t,    z, era, doe, yoe, doy, mp, d, m, y, r) {
    z = int(t / 86400) + 719468
    era = int(z / 146097)
    doe = z - era * 146097
    yoe = int((doe - int(doe / 1460) + int(doe / 36524) - int(doe / 146096)) / 365)
    doy = doe - (365 * yoe + int(yoe / 4) - int(yoe / 100))
    mp = int((5 * doy + 2) / 153)
    d = doy - int((153 * mp + 2) / 5) + 1
    m = mp < 10 ? mp + 3 : mp - 9
    y = yoe + era * 400 + (m <= 2 ? 1 : 0)
    r = t % 86400
    return sprintf("%04d-%02d-%02d%s%02d:%02d:%02d", y, m, d, SEP, int(r / 3600), int(r / 60) % 60, r % 60)
}
function jtime(name, t) {
    if (t == 0)
        return ",\"" name "\":null,\"" name "_iso\":null"
    SEP = "T"
    return ",\"" name "\":" t ",\"" name "_iso\":\"" civil(t) "Z\""
}
function ctime(t) {
    SEP = "T"
    return t == 0 ? ",," : "," t "," civil(t) "Z"
}
BEGIN {
    FS = ":"
    width = length(count > 0 ? count - 1 : 0)
    if (width < 3)
        width = 3
    if (format == "csv")
        printf "position,start,start_iso,connect,connect_iso,end,end_iso,duration,protocol,direction,missed,contacts\r\n"
    if (format == "table")
        printf "%*s  START                DURATION  DIR     PROTOCOL    CONTACTS\n", width, "POS"
}
NF == 6 {
    d = $3 > $1 ? $3 - $1 : 0
    missed = $5 == 1 && $2 == 0 ? "true" : "false"
    dir = $5 == 1 ? "incoming" : "outgoing"
    if (format == "json") {
        n = split($6, names, ",")
        list = ""
        for (i = 1; i <= n; i++)
            list = list (i > 1 ? "," : "") "\"" names[i] "\""
        printf "{\"position\":%d%s%s%s,\"duration\":%d,\"protocol\":\"%s\",\"direction\":\"%s\",\"missed\":%s,\"contacts\":[%s]}\n",
            pos, jtime("start", $1), jtime("connect", $2), jtime("end", $3), d, $4, dir, missed, list
    } else if (format == "csv") {
        contacts = $6 ~ /,/ ? "\"" $6 "\"" : $6
        printf "%d%s%s%s,%d,%s,%s,%s,%s\r\n", pos, ctime($1), ctime($2), ctime($3), d, $4, dir, missed, contacts
    } else {
        SEP = " "
        contacts = $6 == "" ? "(none)" : $6
        gsub(/,/, ", ", contacts)
        printf "%*d  %s  %8s  %-6s  %-10s  %s\n", width, pos, civil($1),
            sprintf("%d:%02d:%02d", int(d / 3600), int(d / 60) % 60, d % 60),
            missed == "true" ? "missed" : $5 == 1 ? "in" : "out", $4, contacts
    }
    pos++
}
