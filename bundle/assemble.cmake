# Assembles "Zavel Family.app" from the built programs and the data files beside this script.
#   cmake -DBUNDLE=<dir>/Zavel\ Family.app -DAPP=<file> -DDAEMON=<file> -DAGENT=<file>
#         -DFILTER=<file> -P assemble.cmake
# A program given as an empty path is not built yet: its place gets a placeholder that says so
# and exits with status 78, so the tree is always complete.
cmake_minimum_required(VERSION 3.25)
if(NOT BUNDLE MATCHES "/[^/]+\\.app$")
  message(FATAL_ERROR "BUNDLE must name a .app directory, not '${BUNDLE}'")
endif()
set(source "${CMAKE_CURRENT_LIST_DIR}")
set(contents "${BUNDLE}/Contents")
set(filterBundle
    "${contents}/Library/SystemExtensions/com.zavelapp.family.mac.filter.systemextension")

file(REMOVE_RECURSE "${BUNDLE}")
file(MAKE_DIRECTORY
  "${contents}/MacOS"
  "${contents}/Resources"
  "${contents}/Library/LaunchServices"
  "${contents}/Library/LaunchDaemons"
  "${contents}/Library/LaunchAgents"
  "${filterBundle}/Contents/MacOS")

function(place_file from to)
  file(COPY_FILE "${from}" "${to}")
  file(CHMOD "${to}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()

function(place_program name from to)
  if(from)
    file(COPY_FILE "${from}" "${to}")
  else()
    file(WRITE "${to}"
      "#!/bin/sh\n# Placeholder: ${name} is not part of this build yet.\n"
      "echo '${name}: not built yet' >&2\nexit 78\n")
  endif()
  file(CHMOD "${to}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                 WORLD_READ WORLD_EXECUTE)
endfunction()

place_file("${source}/Info.plist" "${contents}/Info.plist")
place_program("Zavel Family" "${APP}" "${contents}/MacOS/Zavel Family")
place_program("Guardel" "${DAEMON}" "${contents}/Library/LaunchServices/Guardel")
place_program("Sentrel" "${AGENT}" "${contents}/Library/LaunchServices/Sentrel")
# The auxiliary programs' information lists, which the platform's linker embeds in the
# executables themselves.
place_file("${source}/Guardel-Info.plist" "${contents}/Resources/Guardel-Info.plist")
place_file("${source}/Sentrel-Info.plist" "${contents}/Resources/Sentrel-Info.plist")
place_file("${source}/com.zavelapp.family.mac.service.plist"
           "${contents}/Library/LaunchDaemons/com.zavelapp.family.mac.service.plist")
place_file("${source}/com.zavelapp.family.mac.agent.plist"
           "${contents}/Library/LaunchAgents/com.zavelapp.family.mac.agent.plist")
place_file("${source}/filter-Info.plist" "${filterBundle}/Contents/Info.plist")
place_program("com.zavelapp.family.mac.filter" "${FILTER}"
              "${filterBundle}/Contents/MacOS/com.zavelapp.family.mac.filter")
