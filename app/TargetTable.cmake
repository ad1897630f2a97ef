# Runs the install script's --list_targets and writes what it prints into a C++ source as
# kTargetTableText, so the application's lists are the script's table.
#   cmake -DPHP=... -DSCRIPT=.../install.php -DOUTPUT=...cpp -P TargetTable.cmake
execute_process(COMMAND ${PHP} ${SCRIPT} --list_targets
  OUTPUT_VARIABLE table ERROR_VARIABLE errors RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SCRIPT} --list_targets failed (${status}): ${errors}")
endif()
if(NOT table MATCHES "(^|\n)powerpc-linux\t")
  message(FATAL_ERROR "${SCRIPT} --list_targets lists no powerpc-linux, the default target:\n${table}")
endif()
set(delimiter "kiln-targets")
if(table MATCHES "\\)${delimiter}\"")
  message(FATAL_ERROR "the target table holds the text that would end its string in the source")
endif()
file(WRITE ${OUTPUT}.new "// Made by app/TargetTable.cmake from ${SCRIPT} --list_targets; do not edit.\n"
  "extern const char kTargetTableText[];\n"
  "const char kTargetTableText[] = R\"${delimiter}(${table})${delimiter}\";\n")
# Left alone when nothing changed, so what depends on it is not rebuilt.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
