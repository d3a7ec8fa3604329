# Whois: the server asked first, the servers that want their own query line,
# and the list of second-level suffixes under which names are registered.
set(ZORVO_WHOIS_ROOT_SERVER "whois.iana.org" CACHE STRING "Whois server asked first, for the top-level domain")
set(ZORVO_WHOIS_QUERY_FORMATS
    "whois.denic.de=-T dn,ace -C US-ASCII {0};whois.dk-hostmaster.dk=-C US-ASCII ace {0};whois.jprs.jp={0}/e"
    CACHE STRING "Servers with their own query line: host=format pairs ({0} the query, CR LF appended)")
set(ZORVO_WHOIS_SUFFIX_FILE "${CMAKE_SOURCE_DIR}/src/library/whoissuffixes.txt"
    CACHE FILEPATH "Second-level suffixes, one a line (made by tools/whois-suffixes.py)")

function(zorvo_c_string out text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

zorvo_c_string(ZORVO_WHOIS_ROOT_SERVER_C "${ZORVO_WHOIS_ROOT_SERVER}")
set(ZORVO_WHOIS_QUERY_TABLE_C "")
foreach(pair IN LISTS ZORVO_WHOIS_QUERY_FORMATS)
  string(FIND "${pair}" "=" at)
  if(at LESS 1)
    message(FATAL_ERROR "ZORVO_WHOIS_QUERY_FORMATS: \"${pair}\" is not host=format")
  endif()
  string(SUBSTRING "${pair}" 0 ${at} host)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${pair}" ${at} -1 format)
  zorvo_c_string(host_c "${host}")
  zorvo_c_string(format_c "${format}")
  string(APPEND ZORVO_WHOIS_QUERY_TABLE_C "{${host_c}, ${format_c} \"\\r\\n\"}, ")
endforeach()

# Lower case and sorted, so that the lookup can search it.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZORVO_WHOIS_SUFFIX_FILE})
file(STRINGS "${ZORVO_WHOIS_SUFFIX_FILE}" suffixes)
list(TRANSFORM suffixes STRIP)
list(TRANSFORM suffixes TOLOWER)
list(FILTER suffixes EXCLUDE REGEX "^$")
list(REMOVE_DUPLICATES suffixes)
list(SORT suffixes)
set(ZORVO_WHOIS_SUFFIXES_C "")
foreach(s IN LISTS suffixes)
  zorvo_c_string(s_c "${s}")
  string(APPEND ZORVO_WHOIS_SUFFIXES_C "${s_c}, ")
endforeach()
