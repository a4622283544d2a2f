#pragma once
// koxml: XML documents in memory (KoDom) and handles on their nodes (KoDomNode).
// Parsing is hardened (no network, no external entities, no DTD loading); output is
// always UTF-8. libxml2 stays behind this header.
#include <koxml/ko_dom.h>
