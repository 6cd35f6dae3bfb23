# Script mode (cmake -P), run by znt_sign_xml: signs one XML file with xmlsec1.
# -DXMLSEC1=<command> -DINPUT=<in.xml> -DOUTPUT=<out.xml> -DKEY=<key.pem>
# -DTEMPLATE=ON|OFF -DNODE_XPATH=<xpath or empty> -DXMLSEC_ARGS=<a|b|...>

set(_signature_template [=[<Signature xmlns="http://www.w3.org/2000/09/xmldsig#"><SignedInfo><CanonicalizationMethod Algorithm="http://www.w3.org/TR/2001/REC-xml-c14n-20010315"/><SignatureMethod Algorithm="http://www.w3.org/2001/04/xmldsig-more#rsa-sha256"/><Reference URI=""><Transforms><Transform Algorithm="http://www.w3.org/2000/09/xmldsig#enveloped-signature"/></Transforms><DigestMethod Algorithm="http://www.w3.org/2001/04/xmlenc#sha256"/><DigestValue></DigestValue></Reference></SignedInfo><SignatureValue></SignatureValue></Signature>
]=])

set(_unsigned ${OUTPUT}.template)
if(TEMPLATE)
  configure_file(${INPUT} ${_unsigned} COPYONLY)
else()
  # The signature becomes the last child of the root: it goes in front of the
  # root's closing tag, the last "</" of the file. A signature the file
  # already has is taken out first, so a signed file that was edited is
  # signed again.
  file(READ ${INPUT} _text)
  set(_open "<Signature xmlns=\"http://www.w3.org/2000/09/xmldsig#\">")
  string(FIND "${_text}" "${_open}" _from)
  if(_from GREATER_EQUAL 0)
    string(SUBSTRING "${_text}" ${_from} -1 _rest)
    string(FIND "${_rest}" "</Signature>" _to)
    if(_to LESS 0)
      message(FATAL_ERROR "${INPUT}: a signature without its closing tag")
    endif()
    math(EXPR _after "${_from} + ${_to} + 12")
    string(SUBSTRING "${_text}" 0 ${_from} _head)
    string(SUBSTRING "${_text}" ${_after} -1 _tail)
    string(REGEX REPLACE "^\r?\n" "" _tail "${_tail}")
    set(_text "${_head}${_tail}")
  endif()
  string(FIND "${_text}" "</" _at REVERSE)
  if(_at LESS 0)
    message(FATAL_ERROR "${INPUT}: no closing tag of a root element")
  endif()
  string(SUBSTRING "${_text}" 0 ${_at} _head)
  string(SUBSTRING "${_text}" ${_at} -1 _tail)
  file(WRITE ${_unsigned} "${_head}${_signature_template}${_tail}")
endif()

set(_command ${XMLSEC1} sign --privkey-pem ${KEY})
if(NODE_XPATH)
  list(APPEND _command --node-xpath ${NODE_XPATH})
endif()
if(XMLSEC_ARGS)
  string(REPLACE "|" ";" _extra "${XMLSEC_ARGS}")
  list(APPEND _command ${_extra})
endif()
list(APPEND _command --output ${OUTPUT} ${_unsigned})
execute_process(COMMAND ${_command} RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
file(REMOVE ${_unsigned})
if(NOT _rc EQUAL 0)
  file(REMOVE ${OUTPUT})
  message(FATAL_ERROR "Signing ${INPUT} failed:\n${_out}${_err}")
endif()
