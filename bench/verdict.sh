# The closing words of the bash fault and soak tools, sourced by them.

# The lines in which a program that ended early said why, indented: its
# ERROR and FATAL log lines, or, when it logged none (it refused an option
# or its data root before logging began), its first line.
program_error() {
    local said
    said=$(grep -aE $'^(\e\\[[0-9;]*m)?[EF][0-9]{4}' "$1" | head -n 5)
    [[ -n $said ]] || said=$(grep -am1 . "$1")
    sed 's/\x1b\[[0-9;]*m//g; s/^/    /' <<<"${said:-nothing in $1}"
}

# verdict JUDGED [FAILURE...]: the last line of a run, "PASS: JUDGED" when no
# failure is given, otherwise "FAIL: " and the failures; ends the tool with
# status 0 or 1 to match.
verdict() {
    local judged=$1
    shift
    if (($# == 0)); then
        echo "PASS: $judged"
        exit 0
    fi
    local text=$1
    shift
    for failure in "$@"; do text+="; $failure"; done
    echo "FAIL: $text"
    exit 1
}
