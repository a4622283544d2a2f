/*
 * Holds the message texts as a compile-time array and proves its order during the build. The entry
 * count is derived from the array and the order check runs over that count, so a new row needs no
 * second edit here. The lookup in kob_message.cpp finds a row by binary search and passes its text
 * to the placeholder expansion, so it depends on the order enforced at the end of this header. The
 * data is constant, so threads can read it without a lock.
 */
#pragma once
// The "Process Flow" catalog: our own English texts, sorted by number. Each text starts
// with its number so that logs and tests identify it; {1}..{9} take the arguments.
#include <cstddef>

namespace kocore::detail {

// A plain aggregate, so that rows can be written as brace pairs and the whole table can be a
// constant expression.
struct MessageEntry {
  // The search key. Gaps between numbers are normal, so a number says nothing about the row's
  // position: 29 sits at index 0 and 257 at index 1.
  int number;
  // Points to a string literal, which lives as long as the program. That is why
  // kobMessageCatalogEntry can hand the pointer out without a copy, and why nobody may free it.
  // The number in the text is an ordinary part of the string and is not compared with the `number`
  // field, so both have to be edited together.
  const char* text;
};

// Insert a new row at its numeric place; a misplaced or repeated number stops the build.
// Placeholders bind by their digit and not by where they stand, so a reworded text may put {2}
// before {1}, but giving a digit another meaning requires changing the callers' argument order as
// well. Parentheses and quotes around a placeholder are literal: 1689 with the arguments "A" and
// "7" becomes "KOWF-1689: Node A(7) succeeded."
inline constexpr MessageEntry kMessages[] = {
    {29, "KOWF-29: Could not create {1}."},
    {257, "KOWF-257: The discovery id is not offered by this object."},
    {284, "KOWF-284: Unknown node type '{1}'."},
    {288, "KOWF-288: The document has no root element, or not the expected one."},
    {289, "KOWF-289: The document root has the wrong class."},
    {290, "KOWF-290: The document version is not supported."},
    {443, "KOWF-443: The sub-job file name is null."},
    {444, "KOWF-444: Out of memory."},
    {465, "KOWF-465: The plugin folder is not a folder."},
    {466, "KOWF-466: Access to the plugin folder is denied."},
    {467, "KOWF-467: Listing the plugin folder '{1}' failed with code {2}."},
    {468, "KOWF-468: The plugin folder is not configured or does not exist."},
    {472, "KOWF-472: Cannot read the file '{1}': {2}"},
    {473, "KOWF-473: The file '{1}' is empty."},
    {506, "KOWF-506: The state file records no repository."},
    {512, "KOWF-512: The state file records no job id."},
    {1103, "KOWF-1103: No step engine is available."},
    {1397, "KOWF-1397: Validation is not offered for this node."},
    {1420, "KOWF-1420: The row is out of range."},
    {1509, "KOWF-1509: The resource id is already in use."},
    {1512, "KOWF-1512: Memory allocation failed."},
    {1516, "KOWF-1516: The job input index is out of range."},
    {1579, "KOWF-1579: The job was cancelled."},
    {1585, "KOWF-1585: Could not create the {1}."},
    {1586, "KOWF-1586: A required input is empty."},
    {1587, "KOWF-1587: There is no input definition for '{1}'."},
    {1588, "KOWF-1588: The variable '{1}' has the wrong scope."},
    {1589, "KOWF-1589: A required parameter is empty."},
    {1590, "KOWF-1590: There is no output definition for '{1}'."},
    {1592, "KOWF-1592: The node type is not registered."},
    {1593, "KOWF-1593: The node has an unknown work type."},
    {1594, "KOWF-1594: The thread pool refused the node task."},
    {1595, "KOWF-1595: Could not allocate the remote node host."},
    {1596, "KOWF-1596: The text is not a job document."},
    {1597, "KOWF-1597: Cannot load the job from the state file: {1}"},
    {1598, "KOWF-1598: Bad work table reference '{1}'."},
    {1599, "KOWF-1599: The work table mapping was refused: {1}"},
    {1600, "KOWF-1600: Could not initialise an atomic counter."},
    {1601, "KOWF-1601: The node or a node linked to it is active."},
    {1602, "KOWF-1602: '{1}' is not a job variable of type string."},
    {1603, "KOWF-1603: Unknown variable operation '{1}'."},
    {1604, "KOWF-1604: The operation '{1}' needs integer values."},
    {1605, "KOWF-1605: Unknown TERMINATE type."},
    {1606, "KOWF-1606: The mapping source node '{1}' does not exist."},
    {1608, "KOWF-1608: Node '{1}' has not run, so its variable '{2}' has no value."},
    {1609, "KOWF-1609: There is no public variable '{1}' on node '{2}'."},
    {1610, "KOWF-1610: The resource '{1}' does not exist."},
    {1611, "KOWF-1611: The execution context has no parent context."},
    {1612, "KOWF-1612: No execution node is available."},
    {1613, "KOWF-1613: The job failed."},
    {1614, "KOWF-1614: The job is already running."},
    {1615, "KOWF-1615: The job run could not be started."},
    {1616, "KOWF-1616: The job has no root node."},
    {1618, "KOWF-1618: Cannot create the state file: "},
    {1619, "KOWF-1619: Unknown macro '{1}'."},
    {1620, "KOWF-1620: The node was cancelled."},
    {1621, "KOWF-1621: The node did not report its completion."},
    {1622, "KOWF-1622: There is no stopped context for the node."},
    {1623, "KOWF-1623: The node instance has no execution context."},
    {1624, "KOWF-1624: The job is busy with another operation."},
    {1625, "KOWF-1625: The node was not found."},
    {1626, "KOWF-1626: The node name '{1}' is already used."},
    {1627, "KOWF-1627: The root node cannot be removed."},
    {1628, "KOWF-1628: No sub-job is registered for node '{1}'."},
    {1629, "KOWF-1629: There is no current discovery object."},
    {1630, "KOWF-1630: The link would cross a container boundary."},
    {1631, "KOWF-1631: The root node cannot be linked from."},
    {1632, "KOWF-1632: The nodes are already linked."},
    {1633, "KOWF-1633: The nodes belong to groups in different containers."},
    {1634, "KOWF-1634: The node already has a container."},
    {1635, "KOWF-1635: Only FORK and FORKLOOP nodes hold child nodes."},
    {1636, "KOWF-1636: A FORKLOOP node holds only one child."},
    {1637, "KOWF-1637: This kind of default value takes no columns or rows."},
    {1638, "KOWF-1638: This kind of default value has no rows to remove."},
    {1639, "KOWF-1639: The cell lies outside the default value's table."},
    {1640, "KOWF-1640: Unknown mapping type."},
    {1641, "KOWF-1641: Could not allocate the cursor."},
    {1642, "KOWF-1642: Could not allocate the value array."},
    {1643, "KOWF-1643: Paged job document version '{1}' is not supported."},
    {1644, "KOWF-1644: The document is not a data job."},
    {1645, "KOWF-1645: Data job document version '{1}' is below 1.1."},
    {1646, "KOWF-1646: The document has no page."},
    {1649, "KOWF-1649: The state file is already open."},
    {1650, "KOWF-1650: The state file records no version."},
    {1651, "KOWF-1651: State file version {1} is not supported."},
    {1652, "KOWF-1652: The state file mode is not valid ({1})."},
    {1654, "KOWF-1654: The state file belongs to another job."},
    {1655, "KOWF-1655: The state file records no state id."},
    {1656, "KOWF-1656: Cannot create the state folder '{1}' (code {2})."},
    {1657, "KOWF-1657: A statistics-only state cannot be cloned into another mode."},
    {1660, "KOWF-1660: An execution pointer already exists for node '{1}'."},
    {1661, "KOWF-1661: Event '{1}' with id {2} already exists for node {3}({4})."},
    {1662, "KOWF-1662: The state file records no mode."},
    {1663, "KOWF-1663: The input '{1}' is empty."},
    {1681, "KOWF-1681: The input '{1}' must be of type {2}."},
    {1687, "KOWF-1687: The job completed."},
    {1689, "KOWF-1689: Node {1}({2}) succeeded."},
    {1690, "KOWF-1690: Node {1}({2}) failed."},
    {1691, "KOWF-1691: Node {1} was queued in the thread pool."},
    {1692, "KOWF-1692: Node {1} is running in a child process: {2}"},
    {1693, "KOWF-1693: Node {1} loaded the sub-job '{2}'."},
    {1757, "KOWF-1757: The run ends because node {1}({2}) failed: {3}"},
};

// Size of the whole array divided by the size of one row. This works because kMessages is a real
// array here; the same expression on a pointer would give a wrong count. Both the lookup and the
// catalog accessors use it as their upper bound.
inline constexpr size_t kMessageCount = sizeof(kMessages) / sizeof(kMessages[0]);

// Compares each row with the one before it. It is constexpr so that the static_assert below can
// run it in the compiler, at no cost to the running program.
constexpr bool messagesStrictlySorted() {
  // Starts at 1 because row 0 has no predecessor; a table with a single row therefore counts as
  // sorted.
  for (size_t i = 1; i < kMessageCount; ++i) {
    // Equal numbers are rejected too. With two rows numbered 1512 the search would always stop at
    // the first, and the second text could never be reached.
    if (kMessages[i - 1].number >= kMessages[i].number) return false;
  }
  return true;
}
// Turns an ordering mistake into a build error. Without it the binary search could miss a row that
// exists, and that message would be reported as unknown.
static_assert(messagesStrictlySorted(), "the catalog must stay sorted and unique");

}  // namespace kocore::detail
