# Writes a C++ source that carries the files of a folder as byte arrays (g++ 12 has no #embed),
# for a program whose assets live inside its executable. Script mode:
#
#   cmake -DDIR=<folder> [-DEXTRA=<folder>] -DOUT=<file.cc> -DHEADER=<include> -DNAMESPACE=<ns>
#         -P embed.cmake
#
# The source defines `const EmbeddedFile kEmbeddedFiles[]` and `const size_t kEmbeddedCount` in
# the namespace, sorted by name; EmbeddedFile (name, data, size) comes from the header. Every
# file below the folder is carried under its path relative to it, except hidden files and
# folders, node_modules, tests (names holding "_test.") and npm's package.json and
# package-lock.json at the top. EXTRA is a second folder (files the build made, such as the
# libraries npm fetched) carried the same way; a name found in both folders is an error.

# The files embed_files() finds, relative to dir, sorted. Shared with the configure step, which
# uses the same list for its dependencies.
function(embed_files dir out)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE ${dir} ${dir}/*)
  set(kept "")
  foreach(f ${found})
    if(f MATCHES "(^|/)\\." OR f MATCHES "(^|/)node_modules/" OR f MATCHES "_test\\."
       OR f MATCHES "^package(-lock)?\\.json$")
      continue()
    endif()
    list(APPEND kept ${f})
  endforeach()
  list(SORT kept)
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(SET CMP0057 NEW)
  embed_files(${DIR} files)
  set(from "")
  foreach(f ${files})
    list(APPEND from ${DIR})
  endforeach()
  if(DEFINED EXTRA AND NOT EXTRA STREQUAL "")
    embed_files(${EXTRA} extra)
    foreach(f ${extra})
      if(f IN_LIST files)
        message(FATAL_ERROR "embed: ${f} is in both ${DIR} and ${EXTRA}")
      endif()
    endforeach()
    list(APPEND files ${extra})
    list(SORT files)
    set(from "")
    foreach(f ${files})
      if(f IN_LIST extra)
        list(APPEND from ${EXTRA})
      else()
        list(APPEND from ${DIR})
      endif()
    endforeach()
  endif()
  set(body "// Generated from ${DIR} ${EXTRA} by cmake/embed.cmake: do not edit.\n")
  string(APPEND body "#include \"${HEADER}\"\n\nnamespace ${NAMESPACE} {\n\nnamespace {\n\n")
  set(table "")
  set(i 0)
  foreach(f ${files})
    list(GET from ${i} d)
    file(READ ${d}/${f} hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR size "${hexlen} / 2")
    # 32 bytes a line; one zero byte after the file, so that an empty file is an array too.
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(REGEX REPLACE "((0x..,){32})" "\\1\n    " bytes "${bytes}")
    string(APPEND body "// ${f}\nalignas(16) const unsigned char f${i}[] = {\n    ${bytes}0x00};\n\n")
    string(APPEND table "    {\"${f}\", f${i}, ${size}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND body "}  // namespace\n\nconst EmbeddedFile kEmbeddedFiles[] = {\n${table}")
  if(i EQUAL 0)
    string(APPEND body "    {\"\", nullptr, 0},\n")
  endif()
  string(APPEND body "};\nconst size_t kEmbeddedCount = ${i};\n\n}  // namespace ${NAMESPACE}\n")
  # Written only when it changed, so that an unchanged folder rebuilds nothing.
  if(EXISTS ${OUT})
    file(READ ${OUT} old)
    if(old STREQUAL body)
      return()
    endif()
  endif()
  file(WRITE ${OUT} "${body}")
endif()
