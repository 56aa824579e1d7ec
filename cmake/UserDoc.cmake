# The user's document that is installed as share/doc/halvorn/README.md: the README's title line,
# then every line between its two user-doc markers. One text for both, so the installed one
# cannot drift from the one in the source.
#
# Run at install time (see Packaging.cmake) with HALVORN_README and HALVORN_USER_DOC set.

set(begin_marker "\n<!-- user-doc begin")
set(end_marker "\n<!-- user-doc end")

file(READ "${HALVORN_README}" readme)
string(FIND "${readme}" "${begin_marker}" begin)
string(FIND "${readme}" "${begin_marker}" last_begin REVERSE)
string(FIND "${readme}" "${end_marker}" end)
string(FIND "${readme}" "${end_marker}" last_end REVERSE)
if(begin EQUAL -1 OR end EQUAL -1 OR NOT begin EQUAL last_begin OR NOT end EQUAL last_end
   OR end LESS begin)
    message(FATAL_ERROR "${HALVORN_README}: expected one line starting '<!-- user-doc begin' "
                        "and, after it, one starting '<!-- user-doc end'")
endif()

string(FIND "${readme}" "\n" title_end)
string(SUBSTRING "${readme}" 0 ${title_end} title)
# The part starts on the line after the begin marker and ends with the newline before the end
# marker.
math(EXPR marker_line_start "${begin} + 1")
string(SUBSTRING "${readme}" ${marker_line_start} -1 from_marker)
string(FIND "${from_marker}" "\n" marker_length)
math(EXPR part_start "${marker_line_start} + ${marker_length} + 1")
math(EXPR part_length "${end} + 1 - ${part_start}")
string(SUBSTRING "${readme}" ${part_start} ${part_length} part)

file(WRITE "${HALVORN_USER_DOC}" "${title}\n\n${part}")
