// A job document of about 5 MB loaded and written back through koxml, beside libxml2
// alone parsing and dumping the same bytes with the same parser options.
#include <benchmark/benchmark.h>
#include <koxml.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <string>

namespace {

// korvanedocument / job / node elements with attributes, properties, default values,
// children and links: the shape the job serializer writes.
const std::string& jobDocument() {
  // Built once, on the first call. Both benchmarks call this before their loops, so they work on
  // the same bytes and neither times the building.
  static const std::string text = [] {
    std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<korvanedocument class=\"wfjob\" version=\"1\">";
    s += "<job id=\"6f1c3a52-1b7e-4c1d-9a57-0d2b8e4f7a10\" newnodecounter=\"9000\" errbehavior=\"0\" "
         "mapfailbehavior=\"1\">";
    // The size is checked only between nodes, so the text ends a little past 5,000,000 bytes with
    // its last node whole.
    for (int i = 0; s.size() < size_t{5} * 1000 * 1000; ++i) {
      std::string id = "NODE_" + std::to_string(i);
      s += "<node id=\"" + id +
           "\" type=\"DATAFLOW\" errbehavior=\"0\" mapfailbehavior=\"0\" worktype=\"1\" "
           "skipexecflag=\"0\" istoplevel=\"" +
           std::string(i % 10 == 0 ? "1" : "0") + "\">";
      // The escaped characters make the parser decode entities and the writer escape them again.
      s += "<propset><prop name=\"description\"><value>Node " + std::to_string(i) +
           " reads &amp; checks the &lt;input&gt; rows</value></prop>"
           "<prop name=\"empty\"><value isnull=\"true\"/></prop></propset>";
      s += "<valset><val name=\"JOB\" type=\"2\" nullmacro=\"0\"><row><col>resource-" + std::to_string(i) +
           "</col></row></val><val name=\"TABLE\" type=\"1\" nullmacro=\"1\"><colheader>A</colheader>"
           "<colheader>B</colheader><row><col>1</col><col>x y</col></row><row><col>2</col><col>  </col></row>"
           "</val></valset>";
      // Each node maps from the one before it. Node 0 has none and names itself, so nodes 0 and 1
      // both read NODE_0.OUT.
      s += "<mapset><mapping type=\"0\" source=\"NODE_" + std::to_string(i > 0 ? i - 1 : 0) +
           ".OUT\" target=\"IN\"/></mapset>";
      // Only the nodes marked istoplevel="1" get a child, the next node: NODE_10 holds NODE_11.
      if (i % 10 == 0) s += "<children><child id=\"NODE_" + std::to_string(i + 1) + "\"/></children>";
      // Links skip one node, NODE_5 to NODE_7, so the last two nodes name ids that the document
      // does not contain.
      s += "<subnodes><subnode id=\"NODE_" + std::to_string(i + 2) + "\" slot=\"0\"/></subnodes></node>";
    }
    s += "</job></korvanedocument>\n";
    return s;
  }();
  return text;
}

void BM_KoxmlLoadAndWrite(benchmark::State& state) {
  // The string is made once here, which keeps the conversion out of the timing.
  const KobString text(jobDocument());
  for (auto _ : state) {
    // A new document object per iteration puts its destruction inside the timing, as xmlFreeDoc is
    // in the libxml2 benchmark.
    KoDom dom;
    if (!dom.loadXML(text)) state.SkipWithError("load failed");
    KobString out = dom.createXML(true, KoDomNode());
    if (out.isNull()) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(out.length());
  }
  // Only the input bytes are counted, not those written back, in both benchmarks, so their rates
  // compare directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(jobDocument().size()));
}
BENCHMARK(BM_KoxmlLoadAndWrite)->Unit(benchmark::kMillisecond);

void BM_Libxml2LoadAndWrite(benchmark::State& state) {
  const std::string& text = jobDocument();
  for (auto _ : state) {
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) state.SkipWithError("load failed");
    xmlChar* out = nullptr;
    int size = 0;
    // libxml2 allocates the output buffer and hands it to the caller, who must free it with
    // xmlFree, apart from the document.
    xmlDocDumpMemory(doc, &out, &size);
    benchmark::DoNotOptimize(size);
    xmlFree(out);
    xmlFreeDoc(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(jobDocument().size()));
}
BENCHMARK(BM_Libxml2LoadAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace
