// The node bean document: a job node's (or a node type's) discovery tables, default
// values, mappings and properties as one bean for a client that builds objects from it.
// Every text taken from the node, its job or a discovery table is escaped on its way in.
#include <string_view>
#include <vector>

#include <kowf/log.h>

#include "bean_document.h"
#include "impl_we_job.h"
#include "impl_we_jobnode.h"
#include "impl_we_jobnode_mapping.h"
#include "pluginregister.h"

namespace {

constexpr const char* kSource = "impl_we_jobnode";
constexpr int kMsgCannotCreate = 29;  // {1}: what could not be made

// These line constants go into the log records and the nodeFail messages. kLineBrokenTable serves
// two places in discoverId: the main table and the column table of a single row.
constexpr int kLineDiscoverNode = 1955;
constexpr int kLineEpilog = 1972;
constexpr int kLineNodeTrue = 1979;
constexpr int kLineNodeFalse = 1982;
constexpr int kLineDiscoverId = 2171;
constexpr int kLineUnknownId = 2183;
constexpr int kLineInitFailed = 2206;
constexpr int kLineExecuteFailed = 2217;
constexpr int kLineRequirementsFailed = 2227;
constexpr int kLineNoCursor = 2233;
constexpr int kLineNoRows = 2240;
constexpr int kLineFewColumns = 2248;
constexpr int kLineBrokenTable = 2256;
constexpr int kLineClass = 2324;
constexpr int kLineDefaultValue = 2353;
constexpr int kLineTable = 2363;
constexpr int kLineTableInit = 2368;
constexpr int kLineTableExecute = 2376;
constexpr int kLineTableNoCursor = 2381;
constexpr int kLineTableNoRows = 2388;
constexpr int kLineTableFewColumns = 2395;
constexpr int kLineIdFailed = 2507;
constexpr int kLineIdFalse = 2509;
constexpr int kLineNodeIn = 2528;
constexpr int kLineNodeInFailed = 2606;
constexpr int kLineNodeInFalse = 2608;
constexpr int kLineNodeInTrue = 2613;

constexpr const char* kWhatEpilog = "(node discovery epilog)";
constexpr const char* kWhatNode = "(node discovery)";
constexpr const char* kWhatId = "(node discovery id)";

// This opening leaves its element open. discoverNode appends the closing tag once discoverNode_IN
// has filled in the properties.
constexpr const char* kNodeBeanOpening =
    "<bean id='Node' factory-bean='NodeFactoryBean' factory-method='createInstance'>";
// Unlike the node opening it carries no id. discoverNode_IN writes it and closes it itself when it
// describes a node type.
constexpr const char* kTypeBeanOpening = "<bean factory-bean='NodeFactoryBean' factory-method='createInstance'>";
// The four table pieces must be used in the order opening, columns, rows, end, because each one
// closes what the piece before it left open. The table name goes right after the opening, the
// column names after the second piece, and one list per row after the third.
constexpr const char* kTableBeanOpening =
    "<bean factory-bean='TableFactoryBean' factory-method='createInstance'><constructor-arg index='0'><value>";
constexpr const char* kTableBeanColumns = "</value></constructor-arg><constructor-arg index='1'><list>";
constexpr const char* kTableBeanRows = "</list></constructor-arg><constructor-arg index='2'><list>";
constexpr const char* kTableBeanEnd = "</list></constructor-arg></bean>";

constexpr const char* kExpClasses = "EXPCLASSES";
constexpr const char* kExpFuncs = "EXPFUNCS";
constexpr const char* kInputsId = "__INPUTS";
constexpr const char* kOutputsId = "__OUTPUTS";
constexpr const char* kOutputSlotsId = "__OUTPUT_SLOTS";

// The outputs the execution node sets on every node; a client shows them as metrics.
constexpr const char* kReservedOutputs[] = {"__ELAPSED",   "__END_TIME", "__ERRORMSG", "__START_TIME",
                                            "__START_TIX", "__SUMMARY",  "__WARNING",  nullptr};
// An empty list that still has its terminator, so isReservedName can walk any descriptor row
// without testing for a null pointer.
constexpr const char* kNoNames[] = {nullptr};

// How one discovery table becomes a property of the node bean.
struct DiscoveryDescriptor {
  const char* id;      // "" for the requirements
  // Differs from id in the requirements row, which has an empty id but opens the inputs table.
  const char* openId;  // the table opened for it
  const char* listOpening;
  // The property that carries an error text to the client. It is written before the list, or in
  // place of it when the table broke off.
  const char* errorProperty;
  // Rows with a kindClosing end this text inside an open value element. The kind is written there
  // and kindClosing closes it, so both fields have to be set or cleared together.
  const char* beanOpening;
  const char* kindClosing;  // null: the row bean has no kind argument
  // discoverId uses this only for inputs and outputs, the two rows that set it. A further row that
  // should describe tables needs more than this field filled in.
  const char* tableId;      // the column table of a table-valued row, or null
  int nameColumn;           // -1 for none
  // The kind column counts towards columnCount and has an entry in columnProperties, but
  // discoverId sends its cell to the constructor argument, so that entry's name is not written.
  int kindColumn;
  int slotColumn;
  int columnCount;  // the columns a table must have, one property each
  // Indexed by column number and read only below columnCount. The expression functions use all six
  // places, so a table with a seventh property needs a larger array.
  const char* columnProperties[6];
  const char* const* reservedNames;  // null-terminated
};

constexpr DiscoveryDescriptor kDescriptors[] = {
    {"__EVENTS",
     "__EVENTS",
     "<property name='events'><list>",
     "eventsError",
     "<bean factory-bean='NodeEventFactoryBean' factory-method='createInstance'>",
     nullptr,
     nullptr,
     -1,
     -1,
     -1,
     1,
     {"event"},
     kNoNames},
    {kExpClasses,
     kExpClasses,
     "<property name='expressionClasses'><list>",
     "expressionClassesError",
     "<bean factory-bean='ExprClassFactoryBean' factory-method='createInstance'>",
     nullptr,
     nullptr,
     0,
     -1,
     -1,
     2,
     {"name", "description"},
     kNoNames},
    {kExpFuncs,
     kExpFuncs,
     "<property name='expressionFunctions'><list>",
     "expressionFunctionsError",
     "<bean factory-bean='ExprFunctionFactoryBean' factory-method='createInstance'>",
     nullptr,
     nullptr,
     -1,
     -1,
     -1,
     6,
     {"name", "description", "returnType", "parameters", "minParameters", "maxParameters"},
     kNoNames},
    {kInputsId,
     kInputsId,
     "<property name='inputs'><list>",
     "inputsError",
     "<bean factory-bean='NodeInputFactoryBean' factory-method='createInstance'><constructor-arg index='0'><value>",
     "</value></constructor-arg>",
     "__INPUTS_TABLE",
     0,
     1,
     -1,
     4,
     {"name", "type", "description", "needsEncoding"},
     kNoNames},
    {kOutputsId,
     kOutputsId,
     "<property name='outputs'><list>",
     "outputsError",
     "<bean factory-bean='NodeOutputFactoryBean' factory-method='createInstance'><constructor-arg index='0'><value>",
     "</value></constructor-arg>",
     "__OUTPUTS_TABLE",
     0,
     1,
     -1,
     4,
     {"name", "type", "description", "needsEncoding"},
     kReservedOutputs},
    {kOutputSlotsId,
     kOutputSlotsId,
     "<property name='slots'><list>",
     "slotsError",
     "<bean factory-bean='NodeOutputSlotFactoryBean' factory-method='createInstance'>",
     nullptr,
     nullptr,
     -1,
     -1,
     0,
     2,
     {"slot", "label"},
     kNoNames},
    {"",
     kInputsId,
     "<property name='requirements'><list>",
     "requirementsError",
     "<bean factory-bean='NodeRequirementFactoryBean' factory-method='createInstance'>",
     nullptr,
     nullptr,
     -1,
     -1,
     -1,
     4,
     {"name", "scope", "type", "description"},
     kNoNames},
};
// Both the index of the requirements row and the number of rows before it. findDescriptor searches
// rows 0 to 5 by id and reaches row 6 through the empty id, so a new table goes before the
// requirements and this number grows with it.
constexpr size_t kRequirementsRow = 6;

// Null means the id has no row; discoverId logs that and carries on without the table.
const DiscoveryDescriptor* findDescriptor(const KobString& id) {
  if (id.isEmpty()) return &kDescriptors[kRequirementsRow];
  for (size_t i = 0; i < kRequirementsRow; ++i) {
    if (id.compare(kDescriptors[i].id, true) == 0) return &kDescriptors[i];
  }
  return nullptr;
}

bool isReservedName(const DiscoveryDescriptor& row, const KobString& value) {
  for (const char* const* name = row.reservedNames; *name; ++name) {
    if (value.compare(*name, true) == 0) return true;
  }
  return false;
}

// Element content taken from the node, its job or a table.
constexpr KoXmlPlace kContent = KoXmlPlace::Text;

// Gives no result of its own. A failed append shows up in text.ok(), which the callers test after
// a run of appends.
void addValue(KoXmlWriter& text, std::string_view value) { writeValueElement(text, value, kContent); }

// A property element appended to the writer's text. False when the text could not grow
// or the element could not be written (its message is then in ctx); the writer itself
// stays usable after the latter, so text.ok() tells the two apart.
bool addProperty(KoXmlWriter& text, WECallCtx* ctx, const char* name, const KobString& value) {
  // Stops at once when earlier markup already failed, so callers may append several pieces and let
  // the next property report the failure.
  if (!text.ok()) return false;
  return writePropertyElement(ctx, KobString(name), value, text.target());
}

// Releases a cursor on every way out.
class CursorRelease {
 public:
  // Accepts null, which lets discoverId guard the column cursor before it has tested it.
  explicit CursorRelease(WECursor* cursor) : cursor_(cursor) {}
  ~CursorRelease() {
    if (cursor_) cursor_->release();
  }
  CursorRelease(const CursorRelease&) = delete;
  CursorRelease& operator=(const CursorRelease&) = delete;

 private:
  WECursor* cursor_;
};

// Every row of a cursor, read before anything is written: a table that breaks off
// part-way (next() gives 2) is left out whole rather than written in half.
bool readRows(WECursor* cursor, std::vector<std::vector<KobString>>& rows, KobString& error) {
  const int columns = cursor->getColumnCount();
  for (;;) {
    const int step = cursor->next();
    if (step == 0) return true;
    if (step != 1) {
      error = cursor->getErrorText();
      return false;
    }
    std::vector<KobString>& row = rows.emplace_back();
    row.reserve(static_cast<size_t>(columns));
    for (int j = 0; j < columns; ++j) row.push_back(cursor->getValue(j));
  }
}

// An index of -1 or one past the row gives an empty text, so descriptor columns that are set to
// "none" can be passed in unchecked.
KobString cellOf(const std::vector<KobString>& row, int column) {
  if (column < 0 || static_cast<size_t>(column) >= row.size()) return KobString("");
  return row[static_cast<size_t>(column)];
}

// A node default value as the "defaultValue" and "nullMacro" properties of its bean.
bool writeDefaultValueBean(KoXmlWriter& text, WECallCtx* ctx, const ImplWEJobNodeDefaultValue& defaultValue) {
  const BaseDefaultValue& value = defaultValue.value;
  const DefaultValueTable& table = value.getTable();
  switch (value.getType()) {
    case WE_VAR_STRING:
    case WE_VAR_RESOURCE:
      // A plain value is held as a table with a single cell, hence column 0 of row 0.
      if (!addProperty(text, ctx, "defaultValue", table.getCell(0, 0))) return false;
      break;
    case WE_VAR_TABLE: {
      text.markup("<property name='defaultValue'>");
      text.markup(kTableBeanOpening);  // an inline table has no name
      text.markup(kTableBeanColumns);
      const int columns = table.getColumnCount();
      for (int j = 0; j < columns; ++j) addValue(text, table.getColumnName(j).view());
      text.markup(kTableBeanRows);
      for (int i = 0; i < table.getRowCount(); ++i) {
        text.markup("<list>");
        // getCell takes the column first and the row second. For columns A and B and one row, the
        // column list holds A and B, and the row list holds getCell(0, 0) and then getCell(1, 0).
        for (int j = 0; j < columns; ++j) addValue(text, table.getCell(j, i).view());
        text.markup("</list>");
      }
      text.markup(kTableBeanEnd);
      text.markup("</property>");
      if (!text.ok()) return false;
      break;
    }
    default:
      break;  // references without resolution carry no value of their own
  }
  // Written for every type, including those that got no defaultValue above, so the client can
  // still see the macro setting.
  return addProperty(text, ctx, "nullMacro", KobString(defaultValue.nullMacro ? "true" : "false"));
}

bool writeMappingsBean(KoXmlWriter& text, WECallCtx* ctx, WEJobNodeImpl& node) {
  // Without mappings the property is left out entirely, whereas writePropertiesBean writes an
  // empty list for a property set that has no entries.
  if (node.mappings.count() == 0) return true;
  text.markup("<property name='mappings'><list>");
  for (size_t i = 0; i < node.mappings.count(); ++i) {
    ImplWEJobNodeMapping* mapping = node.mappings.getAt(i);
    if (!mapping) continue;
    text.markup(
        "<bean factory-bean='MappingFactoryBean' factory-method='createInstance'>"
        "<constructor-arg index='0'><value>");
    switch (mapping->type) {
      case WE_VAR_STRING:
        text.markup("STRING");
        break;
      case WE_VAR_TABLE:
        text.markup("TABLE");
        break;
      case WE_VAR_RESOURCE:
        text.markup("RESOURCE");
        break;
      // Any other type leaves the constructor argument in place with an empty value, so the
      // arguments of the bean keep their shape.
      default:
        break;
    }
    text.markup("</value></constructor-arg>");
    if (!addProperty(text, ctx, "source", mapping->source) || !addProperty(text, ctx, "target", mapping->target)) {
      return false;
    }
    const int pairs = mapping->getColumnMappingCount();
    // The columns property appears only for a mapping that has column pairs; otherwise the bean
    // has just its type, source and target.
    if (pairs > 0) {
      text.markup("<property name='columns'><list>");
      for (int p = 0; p < pairs; ++p) {
        KobString sourceColumn;
        KobString targetColumn;
        mapping->getColumnMapping(p, sourceColumn, targetColumn);
        text.markup("<bean factory-bean='MappingColumnFactoryBean' factory-method='createInstance'>");
        if (!addProperty(text, ctx, "source", sourceColumn) || !addProperty(text, ctx, "target", targetColumn)) {
          return false;
        }
        text.markup("</bean>");
      }
      text.markup("</list></property>");
    }
    text.markup("</bean>");
  }
  text.markup("</list></property>");
  return text.ok();
}

// Takes no call context because growing the text is the only thing that can fail here. The caller
// sees text.ok() false and reports the failure itself.
bool writePropertiesBean(KoXmlWriter& text, PropertySet* properties) {
  // The constructor can leave the property set null when the platform could not make one; the bean
  // then simply has no properties list.
  if (!properties) return true;
  text.markup("<property name='properties'><list>");
  const int count = properties->getCount();
  for (int i = 0; i < count; ++i) {
    Property* property = properties->getAt(i);
    if (!property) continue;
    text.markup(
        "<bean factory-bean='PropertyFactoryBean' factory-method='createInstance'>"
        "<constructor-arg index='0'><value>");
    text.escaped(property->getName().view(), kContent);
    text.markup("</value></constructor-arg><constructor-arg index='1'><list>");
    const int values = property->getValueCount();
    // A property may hold several values, so they go into a list in their stored order. One
    // without values gives an empty list.
    for (int v = 0; v < values; ++v) addValue(text, property->getValue(v).view());
    text.markup("</list></constructor-arg></bean>");
  }
  text.markup("</list></property>");
  return text.ok();
}

}  // namespace

bool WEJobNodeImpl::discoverNode(WECallCtx* ctx, KobString& out) {
  // Stands in when the caller passes no context, so the steps below can store and read an error
  // text without testing for null.
  WECallCtx local;
  WECallCtx* call = ctx ? ctx : &local;
  return jobSlot(call, false, [&] {
    KobString prefix;
    KobString nodeType;
    KobString nodeName;
    {
      // The three texts are copied under the job lock, and the lock is released before
      // JobEditGuard starts. The guard takes the busy token first and the job lock second, so
      // keeping the lock here would reverse that order. The copies also serve the log lines
      // written after the guard has gone.
      JobLockGuard lock(job);
      prefix = logPrefix();
      nodeType = type;
      nodeName = name;
    }
    KOWF_LOG(logger, 2, kSource, kLineDiscoverNode, "%sdiscoverNode(%s:%s)", prefix.c_str(), nodeType.c_str(),
             nodeName.c_str());
    bool ok = false;
    {
      JobEditGuard edit(job, call);
      // When the guard was not obtained, out keeps what the caller had in it and the slot returns
      // false.
      if (edit.ok()) {
        out = KobString("");
        KoXmlWriter text(out);
        text.markup(kBeanDocumentHeader);
        text.markup(kNodeBeanOpening);
        if (!text.ok()) {
          nodeFail(call, kMsgCannotCreate, kLineEpilog, {kWhatEpilog});
        } else if (discoverNode_IN(out, call, nullptr)) {
          // Closes the node bean that was opened above and then the document. The second append is
          // skipped when the first fails.
          ok = out.append("</bean>") && out.append(kBeanDocumentEnd);
          if (!ok) nodeFail(call, kMsgCannotCreate, kLineEpilog, {kWhatEpilog});
        }
        // Nothing half-written is handed out.
        if (!ok) out = KobString();
      }
    }
    if (ok) {
      KOWF_LOG(logger, 2, kSource, kLineNodeTrue, "%strue = discoverNode(%s:%s)", prefix.c_str(), nodeType.c_str(),
               nodeName.c_str());
    } else {
      KOWF_LOG(logger, 2, kSource, kLineNodeFalse, "%sfalse = discoverNode(%s:%s), %s", prefix.c_str(),
               nodeType.c_str(), nodeName.c_str(), call->getErrorText().c_str());
    }
    return ok;
  });
}

// Works in two modes. With info null it writes properties into a bean that discoverNode has opened
// and will close; with info set it writes a complete bean of its own. In both modes text and the
// discoverId calls append to the same out in turn, so the order of the calls is the order of the
// document.
bool WEJobNodeImpl::discoverNode_IN(KobString& out, WECallCtx* ctx, const NodeTypeInfo* info) {
  WECallCtx local;
  WECallCtx* call = ctx ? ctx : &local;
  return jobSlot(call, false, [&] {
    JobLockGuard lock(job);
    const KobString prefix = logPrefix();
    KOWF_LOG(logger, 2, kSource, kLineNodeIn, "%sdiscoverNode_IN(%s:%s)", prefix.c_str(), type.c_str(), name.c_str());
    // Only logs, so the reason must already be in the context when this is called.
    auto failed = [&] {
      KOWF_LOG(logger, 2, kSource, kLineNodeInFalse, "%sfalse = discoverNode_IN(%s:%s), %s", prefix.c_str(),
               type.c_str(), name.c_str(), call->getErrorText().c_str());
      return false;
    };
    auto cannotGrow = [&] {
      nodeFail(call, kMsgCannotCreate, kLineNodeInFailed, {kWhatNode});
      return failed();
    };

    // Shared by the discoverId calls below: the inputs and outputs passes record the default
    // values they have written, and the end of the outputs pass writes those that are left over.
    DiscoveredNames written;
    KoXmlWriter text(out);
    bool describeTables = true;
    bool requirements = true;
    if (info) {
      text.markup(kTypeBeanOpening);
      if (!text.ok()) return cannotGrow();
      if (!addProperty(text, call, "type", info->type) || !addProperty(text, call, "description", info->description) ||
          !addProperty(text, call, "hasExec", KobString(info->haveExec ? "true" : "false")) ||
          !addProperty(text, call, "hasDisc", KobString(info->haveDiscovery ? "true" : "false")) ||
          !addProperty(text, call, "dynDisc", KobString((info->flags & kWPFlagDynamicDiscovery) ? "true" : "false"))) {
        // If the text is still good, the property itself could not be written and its message is
        // in the context; otherwise the text could not grow and needs the message of this
        // function.
        return text.ok() ? failed() : cannotGrow();
      }
      // A type without discovery gets just the five properties above. A type with discovery but
      // without the dynamic flag gets the six tables, mappings and properties, but no
      // requirements. A job node keeps both switches true.
      describeTables = info->haveDiscovery;
      requirements = (info->flags & kWPFlagDynamicDiscovery) != 0;
    } else if (!addProperty(text, call, "type", type) || !addProperty(text, call, "id", name)) {
      return text.ok() ? failed() : cannotGrow();
    }

    if (describeTables) {
      // The empty id selects the requirements row.
      if (requirements && !discoverId(call, KobString(""), KobString(""), KobString(""), written, out)) {
        return failed();
      }
      // Inputs must come before outputs. The outputs pass treats each default value not yet
      // recorded as loose, so in the other order the defaults of the inputs would be listed there
      // as well. The expression functions are asked for here without a class name; those of a
      // class are nested in its own bean.
      const char* const tables[] = {"__EVENTS", kInputsId, kOutputsId, kOutputSlotsId, kExpClasses, kExpFuncs};
      for (const char* id : tables) {
        if (!discoverId(call, KobString(id), KobString(""), KobString(""), written, out)) return failed();
      }
      if (!writeMappingsBean(text, call, *this) || !writePropertiesBean(text, propertySet)) {
        return text.ok() ? failed() : cannotGrow();
      }
    }
    // Closes only the bean opened above for a type. For a node the closing belongs to
    // discoverNode, and a second one here would break the nesting.
    if (info) {
      text.markup("</bean>");
      if (!text.ok()) return cannotGrow();
    }
    KOWF_LOG(logger, 2, kSource, kLineNodeInTrue, "%strue = discoverNode_IN(%s:%s)", prefix.c_str(), type.c_str(),
             name.c_str());
    return true;
  });
}

// Picks the descriptor row, opens and runs the discovery, reads every row, and only then writes
// the list. Each way out before the writing returns true with out unchanged, so one missing table
// does not stop the rest of the document. It calls itself once per expression class and relies on
// the job lock being recursive.
bool WEJobNodeImpl::discoverId(WECallCtx* ctx, const KobString& id, const KobString& parameterName,
                               const KobString& parameterValue, DiscoveredNames& writtenNames, KobString& out) {
  WECallCtx local;
  WECallCtx* call = ctx ? ctx : &local;
  return jobSlot(call, false, [&] {
    JobLockGuard lock(job);
    const KobString prefix = logPrefix();
    const char* p = prefix.c_str();
    const char* t = type.c_str();
    const char* n = name.c_str();
    KOWF_LOG(logger, 2, kSource, kLineDiscoverId, "%sdiscoverId(%s:%s, %s, %s)", p, t, n, id.c_str(),
             parameterName.c_str());

    const DiscoveryDescriptor* row = findDescriptor(id);
    if (!row) {
      KOWF_LOG(logger, 4, kSource, kLineUnknownId, "%sUnable to discover %s for node type %s.", p, id.c_str(), t);
      return true;
    }
    const KobString openId(row->openId);
    if (initDiscovery(call, openId) != 1) {
      KOWF_LOG(logger, 2, kSource, kLineInitFailed, "%sinitDiscovery(%s:%s, %s) was not successful", p, t, n,
               openId.c_str());
      return true;
    }
    // Has to come between opening and executing, because the parameter belongs to the discovery
    // that initDiscovery has just made current.
    if (!parameterName.isEmpty()) setDiscoveryParameter(call, parameterName, parameterValue);

    WECursor* cursor = nullptr;
    // The requirements are asked for through getRequirements on the opened inputs table; every
    // other id is executed.
    if (!id.isEmpty()) {
      bool failed = false;
      cursor = executeDiscovery(call, &failed);
      if (failed) {
        KOWF_LOG(logger, 2, kSource, kLineExecuteFailed, "%sexecuteDiscovery(%s:%s, %s) was not successful (%s)", p, t,
                 n, id.c_str(), call->getErrorText().c_str());
      }
      // A failure alone does not end the call. If a cursor came back in spite of it, its rows are
      // still written and the error text goes beside them.
      if (!cursor) return true;
    } else {
      cursor = getRequirements(call);
      if (!cursor) {
        if (call->errorFlag) {
          KOWF_LOG(logger, 2, kSource, kLineRequirementsFailed, "%sgetRequirements(%s:%s) was not successful (%s)", p,
                   t, n, call->getErrorText().c_str());
        } else {
          KOWF_LOG(logger, 2, kSource, kLineNoCursor, "%sexecuteDiscovery(%s:%s, %s) did not return a cursor", p, t, n,
                   id.c_str());
        }
        return true;
      }
    }
    // From here on every return releases the cursor. The returns above need no release, since they
    // are taken with a null cursor.
    CursorRelease releaseCursor(cursor);

    int rowCount = 0;
    if (!cursor->getRowCount(&rowCount) || rowCount == 0) {
      KOWF_LOG(logger, 2, kSource, kLineNoRows, "%sexecuteDiscovery(%s:%s, %s) did not return any rows", p, t, n,
               id.c_str());
      return true;
    }
    // More columns than expected are accepted and the surplus is ignored further down; fewer would
    // leave properties without a cell.
    if (cursor->getColumnCount() < row->columnCount) {
      KOWF_LOG(logger, 4, kSource, kLineFewColumns, "%sexecuteDiscovery(%s:%s, %s) did not return enough columns.", p,
               t, n, id.c_str());
      return true;
    }

    KoXmlWriter text(out);
    // Nulls out, which is also the text the callers are appending to, so they have to return at
    // once on false and write nothing more.
    auto cannotGrow = [&] {
      out = KobString();
      nodeFail(call, kMsgCannotCreate, kLineIdFailed, {kWhatId});
      KOWF_LOG(logger, 2, kSource, kLineIdFalse, "%sfalse = discoverId(%s:%s), %s", p, t, n,
               call->getErrorText().c_str());
      return false;
    };
    // A property that could not be written has its own message; a text that could not
    // grow has this call's.
    auto stopped = [&] { return text.ok() ? false : cannotGrow(); };

    std::vector<std::vector<KobString>> rows;
    KobString broken;
    // Reading everything first also matters for the nested discoveries below: they open other
    // tables on this node while the rows of this one are being written, and by then this cursor is
    // no longer read.
    const bool whole = readRows(cursor, rows, broken);
    // A failure of this table or an earlier one is told to the client beside the table.
    const KobString carried = whole ? call->getErrorText() : broken;
    if (!carried.isEmpty()) {
      if (!addProperty(text, call, row->errorProperty, carried)) return stopped();
      // The error has been handed to the client, so it is cleared. Otherwise the next table with
      // rows would write the same text under its own error property.
      call->errorText = KobString();
      call->errorFlag = 0;
    }
    if (!whole) {
      KOWF_LOG(logger, 4, kSource, kLineBrokenTable, "%sexecuteDiscovery(%s:%s, %s) broke off (%s)", p, t, n,
               id.c_str(), broken.c_str());
      return true;
    }

    // The requirements row opens the inputs table too, so openId alone would let it through; the
    // test for an empty id keeps default values out of the requirements.
    const bool inputsOrOutputs = row->slotColumn < 0 &&
                                 (openId.compare(kInputsId, true) == 0 || openId.compare(kOutputsId, true) == 0) &&
                                 !id.isEmpty();
    text.markup(row->listOpening);
    for (const std::vector<KobString>& cells : rows) {
      text.markup(row->beanOpening);
      if (row->kindClosing) {
        text.escaped(cellOf(cells, row->kindColumn).view(), kContent);
        text.markup(row->kindClosing);
      }
      bool isTable = false;
      // For an input row with the cells A, TABLE, some text and 0, the kind TABLE has already gone
      // into the constructor argument. Column 1 then only sets isTable, and the columns 0, 2 and 3
      // become name, description and needsEncoding.
      for (int j = 0; j < static_cast<int>(cells.size()); ++j) {
        if (row->kindClosing && j == row->kindColumn) {
          isTable = cells[static_cast<size_t>(j)].compare("TABLE", true) == 0;
          continue;
        }
        // Further columns have no property name to be written under.
        if (j >= row->columnCount) continue;
        if (!addProperty(text, call, row->columnProperties[j], cells[static_cast<size_t>(j)])) return stopped();
        // A nameColumn of -1 matches no column, and of the descriptors only the outputs have
        // reserved names, so isMetric is written for outputs alone.
        if (j == row->nameColumn && isReservedName(*row, cells[static_cast<size_t>(j)]) &&
            !addProperty(text, call, "isMetric", KobString("true"))) {
          return stopped();
        }
      }

      if (id.compare(kExpClasses, true) == 0) {
        const KobString className = cellOf(cells, row->nameColumn);
        KOWF_LOG(logger, 2, kSource, kLineClass, "%sDiscovering class %s", p, className.c_str());
        // The nested call appends to out through a writer of its own, so a failure of this writer
        // has to be caught before it.
        if (!text.ok()) return cannotGrow();
        // Puts the functions of this class inside its still open bean. The nested id is the
        // functions table and not the classes table, so the recursion goes one level deep. On
        // false the nested call has already dealt with the message.
        if (!discoverId(call, KobString(kExpFuncs), KobString("CLASSNAME"), className, writtenNames, out)) return false;
      }

      if (inputsOrOutputs) {
        const KobString valueName = cellOf(cells, row->nameColumn);
        KOWF_LOG(logger, 2, kSource, kLineDefaultValue, "%sDiscovering defaultValue %s", p, valueName.c_str());
        // A default value stored on the node takes precedence over the table description.
        // Recording its name keeps it out of the loose defaults later.
        if (ImplWEJobNodeDefaultValue* defaultValue = defaultValues.find(valueName)) {
          writtenNames.insert(valueName);
          if (!writeDefaultValueBean(text, call, *defaultValue)) return stopped();
        } else if (isTable) {
          KOWF_LOG(logger, 2, kSource, kLineTable, "%sDiscovering table %s", p, valueName.c_str());
          const KobString tableId(row->tableId);
          // A failure while describing the columns is logged and leaves the row without a
          // defaultValue; the bean is still completed.
          if (initDiscovery(call, tableId) != 1) {
            KOWF_LOG(logger, 2, kSource, kLineTableInit, "%sinitDiscovery(%s:%s, %s) was not successful", p, t, n,
                     tableId.c_str());
          } else {
            setDiscoveryParameter(call, KobString("TABLE"), valueName);
            bool failed = false;
            WECursor* columns = executeDiscovery(call, &failed);
            CursorRelease releaseColumns(columns);
            int columnRows = 0;
            std::vector<std::vector<KobString>> columnNames;
            KobString columnError;
            if (failed) {
              KOWF_LOG(logger, 2, kSource, kLineTableExecute, "%sexecuteDiscovery(%s:%s, %s) was not successful (%s)",
                       p, t, n, tableId.c_str(), call->getErrorText().c_str());
            } else if (!columns) {
              KOWF_LOG(logger, 2, kSource, kLineTableNoCursor, "%sexecuteDiscovery(%s:%s, %s) did not return a cursor",
                       p, t, n, tableId.c_str());
            } else if (!columns->getRowCount(&columnRows) || columnRows == 0) {
              KOWF_LOG(logger, 2, kSource, kLineTableNoRows, "%sexecuteDiscovery(%s:%s, %s) did not return any rows", p,
                       t, n, tableId.c_str());
            } else if (columns->getColumnCount() < 1) {
              KOWF_LOG(logger, 4, kSource, kLineTableFewColumns,
                       "%sexecuteDiscovery(%s:%s, %s) did not return enough columns.", p, t, n, tableId.c_str());
            } else if (!readRows(columns, columnNames, columnError)) {
              KOWF_LOG(logger, 4, kSource, kLineBrokenTable, "%sexecuteDiscovery(%s:%s, %s) broke off (%s)", p, t, n,
                       tableId.c_str(), columnError.c_str());
            } else {
              // Describes the expected table to the client: its name and columns with an empty row
              // list. Each discovered row supplies one column name in its first cell.
              text.markup("<property name='defaultValue'>");
              text.markup(kTableBeanOpening);
              text.escaped(valueName.view(), kContent);
              text.markup(kTableBeanColumns);
              for (const std::vector<KobString>& column : columnNames) addValue(text, cellOf(column, 0).view());
              text.markup(kTableBeanRows);
              text.markup(kTableBeanEnd);
              text.markup("</property>");
            }
          }
        }
      }

      if (row->slotColumn >= 0) {
        KobString slotText = cellOf(cells, row->slotColumn);
        slotText.trim();
        // An empty slot cell is accepted and gives no link id, while a text that is not a number
        // ends the whole call with false.
        if (!slotText.isEmpty()) {
          bool isNumber = false;
          const int slot = slotText.toInt(&isNumber);
          if (!isNumber) return cannotGrow();
          // Links are searched in the order they were made and the first match wins. With links to
          // A on slot 0, B on slot 2 and C on slot 2, a row for slot 2 gets the id B. A slot
          // without a link gets no id.
          for (const SubnodeLink& link : subnodes) {
            if (link.slot != slot || !link.node) continue;
            if (!addProperty(text, call, "id", link.node->getNameNoLock())) return stopped();
            break;
          }
        }
      }
      text.markup("</bean>");
      if (!text.ok()) return cannotGrow();
    }
    text.markup("</list></property>");

    // Reached only when the outputs table delivered rows, since the earlier returns skip it. If
    // the node has defaults A and B and the inputs table listed A, only B is written here.
    if (id.compare(kOutputsId, true) == 0) {
      bool anyLoose = false;
      for (size_t i = 0; i < defaultValues.count(); ++i) {
        KobString valueName;
        ImplWEJobNodeDefaultValue* const* stored = defaultValues.valueAt(i, &valueName);
        if (!stored || !*stored || writtenNames.count(valueName) != 0) continue;
        const int valueType = (*stored)->value.getType();
        // Values that are neither strings nor tables are left out, so the kind written below needs
        // to tell just these two apart.
        if (valueType != WE_VAR_STRING && valueType != WE_VAR_TABLE) continue;
        // The list is opened at the first loose value and closed only if it was opened, so a node
        // without any gets no empty property.
        if (!anyLoose) text.markup("<property name='looseDefaults'><list>");
        anyLoose = true;
        text.markup(
            "<bean factory-bean='DefaultValueFactoryBean' factory-method='createInstance'>"
            "<constructor-arg index='0'><value>");
        text.markup(valueType == WE_VAR_TABLE ? "TABLE" : "STRING");
        text.markup("</value></constructor-arg>");
        if (!addProperty(text, call, "name", (*stored)->value.getName()) ||
            !writeDefaultValueBean(text, call, **stored)) {
          return stopped();
        }
        text.markup("</bean>");
      }
      if (anyLoose) text.markup("</list></property>");
    }
    // Catches a failure in the closing markup, which no earlier check covers.
    if (!text.ok()) return cannotGrow();
    return true;
  });
}
