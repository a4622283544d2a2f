#pragma once
// koxml: XML documents in memory (KoDom) and handles on their nodes (KoDomNode), and
// documents written straight to text (KoXmlWriter) with the one escaping rule.
// Parsing is hardened (no network, no external entities, no DTD loading); output is
// always UTF-8. libxml2 stays behind this header.
#include <koxml/ko_dom.h>
#include <koxml/ko_xml_writer.h>
