# The FastCGIClient class calls the FastCGI client stream of the host's CGI
# side, which the host reaches only through the class: the static pair
# needs one more pass on the link line.
set_target_properties(zorvo_host zorvo_classes PROPERTIES LINK_INTERFACE_MULTIPLICITY 3)
