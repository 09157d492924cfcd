# The operator's guide as it is installed: the README without what speaks of
# the checkout (between "<!-- checkout -->" and "<!-- /checkout -->"), with
# what speaks of the installed tool instead ("<!-- installed: ... -->"), and
# the built tool's path as the installed command's name.
#   cmake -DSOURCE=README.md -DOUTPUT=guide.md -P installed_guide.cmake
cmake_policy(VERSION 3.25)
file(READ ${SOURCE} text)
# The parts are cut one by one: a regular expression would take from the
# first opening mark to the last closing one.
set(guide "")
while(TRUE)
  string(FIND "${text}" "<!-- checkout -->" open)
  if(open EQUAL -1)
    string(APPEND guide "${text}")
    break()
  endif()
  string(SUBSTRING "${text}" 0 ${open} before)
  string(APPEND guide "${before}")
  string(SUBSTRING "${text}" ${open} -1 text)
  string(FIND "${text}" "<!-- /checkout -->" close)
  if(close EQUAL -1)
    message(FATAL_ERROR "${SOURCE}: a checkout part without its end")
  endif()
  math(EXPR after "${close} + 18")
  string(SUBSTRING "${text}" ${after} -1 text)
endwhile()
string(REGEX REPLACE "<!-- installed: ([^>]*) -->" "\\1" guide "${guide}")
string(REPLACE "/path/to/maldrek-convert/build/maldrek-convert" "maldrek-convert" guide "${guide}")
string(REGEX REPLACE "\n\n\n+" "\n\n" guide "${guide}")
file(WRITE ${OUTPUT} "${guide}")
