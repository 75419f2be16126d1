# Run by the install: writes the browser's messaging manifest of the native host, which names the
# host's launcher by its absolute path under the prefix installed to (a staging DESTDIR is not
# part of that path). Set before: KOVRA_MANIFEST_DIR, the host's folder under the prefix, and
# KOVRA_MANIFEST_ORIGINS, the extension origins allowed to start it.

function(kovra_json_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
kovra_json_string(launcher "${prefix}/${KOVRA_MANIFEST_DIR}/kovra-native-host-launcher")
set(origins "")
foreach(origin IN LISTS KOVRA_MANIFEST_ORIGINS)
  kovra_json_string(quoted "${origin}")
  list(APPEND origins "${quoted}")
endforeach()
list(JOIN origins "," origins)
set(manifest "$ENV{DESTDIR}${prefix}/${KOVRA_MANIFEST_DIR}/com.kovra.native_host.json")
message(STATUS "Installing: ${manifest}")
file(WRITE "${manifest}"
     "{\"name\":\"com.kovra.native_host\",\"description\":\"Kovra\",\"path\":${launcher},"
     "\"type\":\"stdio\",\"allowed_origins\":[${origins}]}\n")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${manifest}")
