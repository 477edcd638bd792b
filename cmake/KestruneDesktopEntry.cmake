# Run at install time (cmake --install): writes the desktop entry for the prefix being installed
# into, which is only known then (--prefix overrides the configured one), and installs it.
# Expects KESTRUNE_APP_ID and KESTRUNE_ENTRY_WORK (a scratch file in the build tree).

# The Exec key of the Desktop Entry rules: an argument holding a reserved character is put in
# double quotes, inside which ", `, $ and \ take a backslash; then the value as a whole escapes
# its backslashes once more and its percent signs (which would otherwise start field codes).
function(kestrune_desktop_exec path out)
  if(path MATCHES "[\n\r\t]")
    message(FATAL_ERROR "The install prefix holds a tab or a line break, which a desktop entry's Exec cannot carry: ${path}")
  endif()
  set(argument "${path}")
  if(argument MATCHES "[ \"'\\\\><~|&;$*?#()`]")
    string(REPLACE "\\" "\\\\" argument "${argument}")
    string(REPLACE "\"" "\\\"" argument "${argument}")
    string(REPLACE "`" "\\`" argument "${argument}")
    string(REPLACE "$" "\\$" argument "${argument}")
    set(argument "\"${argument}\"")
  endif()
  string(REPLACE "\\" "\\\\" argument "${argument}")
  string(REPLACE "%" "%%" argument "${argument}")
  set(${out} "${argument}" PARENT_SCOPE)
endfunction()

if(DEFINED KESTRUNE_APP_ID)
  kestrune_desktop_exec("${CMAKE_INSTALL_PREFIX}/bin/kestrune" exec)
  file(WRITE "${KESTRUNE_ENTRY_WORK}/${KESTRUNE_APP_ID}.desktop"
"[Desktop Entry]
Type=Application
Name=Kestrune
Comment=Capture screenshots and record the screen
Icon=${KESTRUNE_APP_ID}
Exec=${exec}
Terminal=false
Categories=Utility;Graphics;
StartupNotify=false
")
  # The entry is written afresh on every install, so its time says nothing against the installed
  # one's: remove that one so a changed copy is always replaced.
  file(REMOVE "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/${KESTRUNE_APP_ID}.desktop")
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
       FILES "${KESTRUNE_ENTRY_WORK}/${KESTRUNE_APP_ID}.desktop")
endif()
