# Mail: the image that a body fetched from an HTML page carries inline, and
# the Content-ID by which the page refers to it.
set(ZORVO_MAIL_INLINE_IMAGE_URL "fastcgi://127.0.0.1:9000/mail/inline.png"
    CACHE STRING "FastCGI URL of the PNG image sent inline with a mail body fetched from an HTML page")
set(ZORVO_MAIL_INLINE_IMAGE_CONTENT_ID "<inline-image@zorvo.invalid>"
    CACHE STRING "Content-ID of that inline image (a message identifier in angle brackets)")
string(REPLACE "\\" "\\\\" _mail_url "${ZORVO_MAIL_INLINE_IMAGE_URL}")
string(REPLACE "\"" "\\\"" _mail_url "${_mail_url}")
string(REPLACE "\\" "\\\\" _mail_cid "${ZORVO_MAIL_INLINE_IMAGE_CONTENT_ID}")
string(REPLACE "\"" "\\\"" _mail_cid "${_mail_cid}")
set(ZORVO_MAIL_INLINE_IMAGE_URL_C "\"${_mail_url}\"")
set(ZORVO_MAIL_INLINE_IMAGE_CONTENT_ID_C "\"${_mail_cid}\"")
