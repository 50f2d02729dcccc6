/*
 * Paints one full frame of the terminal from a ScreenView, using ncurses. draw_screen erases the
 * window, lays out the header, figures, panels and log from the current LINES and COLS, draws the
 * pop-up over them and refreshes once at the end. The panel functions turn the model into rows of
 * cells, which draw_table scrolls and prints; text is sized by fit() and written by put(), while
 * frame lines go to ncurses directly. Nothing is remembered between frames, and the view is only
 * read. ncurses must be running before the first call, since LINES, COLS and the attributes come
 * from it.
 */
#include "tui/screen.hpp"

#include <curses.h>

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "tollvane/peer_field.hpp"
#include "tui/format.hpp"
#include "tui/keymap.hpp"
#include "tui/order_rules.hpp"
#include "tui/theme.hpp"

namespace tollvane::cli::tui {
namespace {

// The role colours the cell's text; the reverse video of a selected row is added by draw_table, so
// a cell need not know about selection.
struct Cell {
  std::string text;
  Role role = Role::Normal;
};

// The width leaves out the one blank that draw_table puts after a column, so a table needs the sum
// of its widths plus one per column.
struct Column {
  const char* title;
  int width;
  bool right;
};

// Measured in screen cells from the top left corner at 0, 0. The height and width include title
// rows and frame lines.
struct Box {
  int top, left, height, width;
};

// `raw` cut or padded to exactly `width` columns. Control characters (a broker's text may
// hold them) count in their escaped form, the form put() shows them in.
std::string fit(const std::string& raw, int width, bool right = false) {
  // Returning early also keeps a negative width away from the unsigned arithmetic below.
  if (width <= 0) return "";
  const std::string text = text::escape_line(raw);
  const auto columns = static_cast<int>(display_width(text));
  if (columns <= width) {
    std::string pad(static_cast<std::size_t>(width - columns), ' ');
    return right ? pad + text : text + pad;
  }
  // Cut on a character boundary, leaving room for the ellipsis.
  std::string cut;
  // Takes width - 1 characters and leaves the last column for the "~" mark: "ABCDEFG" at width 5
  // becomes "ABCD~".
  int taken = 0;
  for (std::size_t i = 0; i < text.size() && taken < width - 1;) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    // The first byte of a UTF-8 character tells its length: 0xF0 and up means four bytes, 0xE0
    // three, 0xC0 two, anything lower one. Copying that many at once never splits a character.
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    cut.append(text, i, length);
    i += length;
    ++taken;
  }
  return cut + "~";
}

// The leading part of `text` that fits in `width` columns.
std::string clip(const std::string& text, int width) {
  std::size_t end = 0;
  // Each round takes one character: its first byte, then the bytes of the form 10xxxxxx that
  // continue it. With "▶ ab" and width 2 the result is "▶ ", which is four bytes.
  for (int taken = 0; end < text.size() && taken < width; ++taken) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

// Writes `text` at (row, column), never past the right edge: ncurses would carry the rest
// over to the start of the next line.
// Every text reaches the terminal escaped: a broker's symbol or message can hold control
// sequences, a line break or bytes that are not UTF-8.
void put(int row, int column, const std::string& text, Role role = Role::Normal, attr_t extra = 0) {
  // A position off the screen is dropped silently, so callers may compute rows and columns without
  // checking them here.
  if (row < 0 || row >= LINES || column < 0 || column >= COLS) return;
  // Escaping comes before clipping because it can make the text longer; the other order could run
  // past the right edge.
  const std::string shown = clip(text::escape_line(text), COLS - column);
  // The same combined attributes are switched off after writing, so they do not carry over into
  // the next text.
  attr_t attributes = style(role) | extra;
  attron(attributes);
  mvaddstr(row, column, shown.c_str());
  attroff(attributes);
}

// A missing value and an exact zero both stay neutral, so "no data" is not coloured as a loss.
Role sign_role(std::optional<double> value) {
  if (!value || *value == 0) return Role::Normal;
  return *value > 0 ? Role::Gain : Role::Loss;
}

// Without its sign: the side column says the direction.
std::optional<double> order_quantity(const Order& order) {
  // The first leg's quantity wins when it has one; otherwise the size comes from order_size().
  // order_price() below looks in the same order, falling back to the order's limit price.
  if (const OrderLeg* leg = first_leg(order); leg && leg->quantity) return std::fabs(*leg->quantity);
  return order_size(order);
}

std::optional<double> order_price(const Order& order) {
  if (const OrderLeg* leg = first_leg(order); leg && leg->price) return leg->price;
  return order.limitPrice;
}

// Row 0 of the box is the title, row 1 the underlined column heads, and the rest hold data. The
// caller passes the selection whether or not the panel has the focus: it scrolls the table in both
// cases, but is highlighted only with the focus.
void draw_table(const Box& box, const std::string& title, bool focused, const std::vector<Column>& columns,
                const std::vector<std::vector<Cell>>& rows, std::optional<std::size_t> selected,
                bool unicode) {
  if (box.height < 2) return;
  // Each marker is two columns wide, so the title stays in place when the focus moves.
  const std::string marker = focused ? (unicode ? "▶ " : "> ") : "  ";
  put(box.top, box.left, fit(marker + title, box.width), focused ? Role::Title : Role::Dim, A_BOLD);
  std::string header;
  for (const Column& column : columns) header += fit(column.title, column.width, column.right) + " ";
  put(box.top + 1, box.left, fit(header, box.width), Role::Dim, A_UNDERLINE);
  const int visible = box.height - 2;
  if (visible <= 0) return;
  if (rows.empty()) {
    put(box.top + 2, box.left, fit("  (none)", box.width), Role::Dim);
    return;
  }
  // Scroll so the selection stays in view.
  std::size_t first = 0;
  // Scrolls just far enough to put the selected row at the bottom. With 5 visible rows and row 7
  // selected, first is 3 and rows 3 to 7 are shown; a selection in the first 5 rows leaves first
  // at 0.
  if (selected && *selected >= static_cast<std::size_t>(visible))
    first = *selected - static_cast<std::size_t>(visible) + 1;
  for (int line = 0; line < visible && first + static_cast<std::size_t>(line) < rows.size(); ++line) {
    const std::size_t index = first + static_cast<std::size_t>(line);
    const bool is_selected = focused && selected && *selected == index;
    int column_left = box.left;
    // Bounded by both counts, because a row may carry more cells than there are columns:
    // draw_orders supplies an Id cell even when the box is too narrow for that column.
    for (std::size_t c = 0; c < columns.size() && c < rows[index].size(); ++c) {
      // The last column that still fits in part is narrowed to the space left in the box; those
      // after it are not drawn.
      const int width = std::min(columns[c].width, box.left + box.width - column_left);
      if (width <= 0) break;
      const Cell& cell = rows[index][c];
      put(box.top + 2 + line, column_left, fit(cell.text, width, columns[c].right) + " ", cell.role,
          is_selected ? A_REVERSE : 0);
      column_left += columns[c].width + 1;
    }
    // Extends the reverse video from the last column to the box's edge, so the selection reads as
    // one unbroken bar.
    if (is_selected && column_left < box.left + box.width) {
      put(box.top + 2 + line, column_left,
          std::string(static_cast<std::size_t>(box.left + box.width - column_left), ' '), Role::Normal,
          A_REVERSE);
    }
  }
  // Shown over the title's right end only when some rows are out of sight. The selection counts
  // from 0, hence the + 1; without a selection the counter shows 1.
  if (rows.size() > static_cast<std::size_t>(visible)) {
    put(box.top, box.left + box.width - 12,
        fit(fmt::format("{}/{}", selected.value_or(0) + 1, rows.size()), 11, true), Role::Dim);
  }
}

// The background is painted across the row first, then segments are laid over it from left to
// right, so what comes last is what a narrow screen loses.
void draw_header(const ScreenView& view, int width) {
  const WatchModel& model = view.model;
  put(0, 0, std::string(static_cast<std::size_t>(width), ' '), Role::Header);
  int column = 0;
  // Shares `column` with the code below by reference: each call writes at the current position and
  // moves it on. Once the row is full, further segments do nothing.
  auto segment = [&](const std::string& text, Role role) {
    if (column >= width) return;
    const std::string shown = fit(text, std::min<int>(static_cast<int>(display_width(text)), width - column));
    put(0, column, shown, role, A_BOLD);
    column += static_cast<int>(display_width(shown));
  };
  segment(" tollvane ", Role::Header);
  segment(fmt::format("{} ", model.broker_name.empty() ? "-" : model.broker_name), Role::Header);
  const auto& account = model.state.current_account;
  if (account) {
    segment(account->account_code ? fmt::format("{} ({}) ", account->id, *account->account_code)
                                  : fmt::format("{} ", account->id),
            Role::Header);
    segment(account->is_paper() ? " PAPER " : " LIVE ", account->is_paper() ? Role::Paper : Role::Live);
  } else {
    segment("no account ", Role::Header);
  }
  segment(" ", Role::Header);
  std::string link = to_string(model.link);
  // The detail is added only while the link is not Live.
  if (!model.link_detail.empty() && model.link != LinkState::Live) link += " (" + model.link_detail + ")";
  // Connected, but the broker itself is cut off from its servers: no data is live.
  const bool broker_cut_off = model.link == LinkState::Live && model.broker_link_lost;
  // broker_link_lost may be dereferenced here because broker_cut_off is true only when it is set.
  if (broker_cut_off) link = fmt::format("NO DATA (broker link lost, {})", *model.broker_link_lost);
  // Anything but a whole link takes Role::Live, the role of the LIVE account badge, so it stands
  // out from the header's own colour.
  segment(link + " ", model.link == LinkState::Live && !broker_cut_off ? Role::Header : Role::Live);
  if (model.last_update) {
    segment(fmt::format("upd {} ago ", short_age(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           view.now - *model.last_update))),
            Role::Header);
  }
  segment(model.armed ? " ARMED " : " SAFE ", model.armed ? Role::Armed : Role::Safe);
  const std::string hint = " ? keys  q quit ";
  // Drawn at the right edge only if it leaves at least one column after the segments, so it does
  // not cover them.
  if (column + static_cast<int>(hint.size()) < width)
    put(0, width - static_cast<int>(hint.size()), hint, Role::Header);
}

// Uses rows 1 and 2 for the broker's figures and row 3 for the equity line; draw_screen starts the
// panels at row 4 to match.
void draw_metrics(const ScreenView& view, int width) {
  const auto& metrics = view.model.state.metrics;
  // Takes a pointer to a member of AccountMetrics. With no metrics yet each figure is empty, so
  // the labels keep their places and the formatter gets no value.
  auto value = [&](auto member) -> std::optional<double> {
    if (!metrics) return std::nullopt;
    return (*metrics).*member;
  };
  struct Figure {
    const char* label;
    std::optional<double> value;
    bool signed_value;
  };
  const std::vector<std::vector<Figure>> lines = {
      {{"Equity", value(&AccountMetrics::equity), false},
       // The broker's own figure, beside the positions' P&L worked out from the quotes.
       {"Open P&L (broker)", value(&AccountMetrics::openPl), true},
       {"Buying power", value(&AccountMetrics::stockBuyingPower), false},
       {"Available", value(&AccountMetrics::availableFunds), false}},
      {{"Day P&L", value(&AccountMetrics::dayNetPl), true},
       {"Closed", value(&AccountMetrics::dayClosedPl), true},
       {"Init margin", value(&AccountMetrics::initialMargin), false},
       {"Maint margin", value(&AccountMetrics::maintenanceMargin), false},
       {"Net liq", value(&AccountMetrics::netLiquidation), false},
       {"Cash", value(&AccountMetrics::cashWithoutLoan), false}},
  };
  for (std::size_t line = 0; line < lines.size(); ++line) {
    int column = 1;
    const int row = 1 + static_cast<int>(line);
    for (const Figure& figure : lines[line]) {
      const std::string number = figure.signed_value ? signed_money(figure.value) : money(figure.value);
      // The 4 is one blank between label and number plus three after the number: a label of 6 and
      // a number of 8 take 18 columns, the same amount `column` advances below.
      const int needed = static_cast<int>(std::string(figure.label).size() + number.size()) + 4;
      // Ends the line at the first figure that does not fit, so a number is shown whole or not at
      // all; a cut amount could be misread.
      if (column + needed > width) break;
      put(row, column, std::string(figure.label) + " ", Role::Dim);
      column += static_cast<int>(std::string(figure.label).size()) + 1;
      put(row, column, number, figure.signed_value ? sign_role(figure.value) : Role::Normal, A_BOLD);
      column += static_cast<int>(number.size()) + 3;
    }
  }
  const auto& history = view.model.equity_history;
  put(3, 1, "Equity ", Role::Dim);
  // The 30 columns held back cover the label and the change printed after the line. The max keeps
  // a narrow width from going negative and turning into a huge size.
  const std::string line =
      sparkline(history, static_cast<std::size_t>(std::max(0, width - 30)), view.unicode);
  // Coloured by the last sample against the first, not by the latest move. An unchanged equity, or
  // fewer than two samples, takes the Gain role.
  put(3, 8, line, history.size() >= 2 && history.back() < history.front() ? Role::Loss : Role::Gain);
  if (history.size() >= 2) {
    const double change = history.back() - history.front();
    put(3, 9 + static_cast<int>(display_width(line)), signed_money(change) + " this session",
        sign_role(change));
  }
}

void draw_positions(const ScreenView& view, const Box& box) {
  const WatchModel& model = view.model;
  const std::vector<Column> columns = {{"Symbol", 10, false},   {"Qty", 8, true},
                                       {"Avg cost", 11, true},  {"Last", 10, true},
                                       {"Mkt value", 13, true}, {"P&L (quotes)", 13, true}};
  std::vector<std::vector<Cell>> rows;
  for (const Position& position : model.state.positions) {
    const std::string symbol = position.symbol.value_or("?");
    const std::optional<double> held = position.quantity;
    std::optional<double> average = position.costBasis;
    // Without a cost basis the average is worked out from the total cost: 1000 for 10 shares gives
    // 100. The test for zero avoids dividing by an empty position.
    if (!average && position.cost && held && *held != 0) average = *position.cost / *held;
    const std::optional<double> last = model.mark_price(symbol);
    std::optional<double> value, unrealised;
    if (last && held) value = *last * *held;
    // The signed quantity makes this hold for shorts too: -10 held at an average of 50 with the
    // last at 48 gives (48 - 50) * -10 = +20, a gain. If the price, quantity or average is
    // missing, the cell has no value.
    if (last && held && average) unrealised = (*last - *average) * *held;
    rows.push_back({{symbol},
                    {quantity(held)},
                    {money(average)},
                    {money(last)},
                    {money(value)},
                    {signed_money(unrealised), sign_role(unrealised)}});
  }
  // The contains() test comes first because at() throws for a panel that has no selection.
  draw_table(box, fmt::format("Positions ({})", rows.size()), model.focus == Panel::Positions, columns, rows,
             model.selection.contains(Panel::Positions) ? std::optional(model.selection.at(Panel::Positions))
                                                        : std::nullopt,
             view.unicode);
}

void draw_orders(const ScreenView& view, const Box& box) {
  const WatchModel& model = view.model;
  // 71 columns without the Id: the orders box of a 120-column screen holds them all.
  std::vector<Column> columns = {{"Symbol", 8, false},  {"Side", 4, false}, {"Type", 11, false},
                                 {"Qty", 7, true},      {"Price", 9, true}, {"Stop", 9, true},
                                 {"Status", 10, false}, {"Age", 5, true}};
  // The Id column needs its 14 plus one blank, and 71 + 15 = 86.
  if (box.width >= 86) columns.push_back({"Id", 14, false});
  // createdTime is subtracted from milliseconds since the system clock's epoch, so the age needs
  // that clock rather than view.now. It is read once, so the rows share one moment.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<std::vector<Cell>> rows;
  for (const Order* order : model.working_orders()) {
    const std::string side = order->side.value_or("");
    std::string age = "-";
    if (order->createdTime) age = short_age(std::chrono::milliseconds(now_ms - *order->createdTime));
    // The cells follow the order of `columns`, with the Id last so that it can be left out. A side
    // other than "SELL", a missing one included, gets the Gain role.
    rows.push_back({{order_instrument(*order)},
                    {side, side == "SELL" ? Role::Loss : Role::Gain},
                    {order->type.value_or("")},
                    {quantity(order_quantity(*order))},
                    {money(order_price(*order))},
                    {money(order->stopPrice)},
                    {order->status.value_or("")},
                    {age},
                    {order_label(*order)}});
  }
  draw_table(box, fmt::format("Working orders ({})", rows.size()), model.focus == Panel::Orders, columns,
             rows,
             model.selection.contains(Panel::Orders) ? std::optional(model.selection.at(Panel::Orders))
                                                     : std::nullopt,
             view.unicode);
}

void draw_watchlist(const ScreenView& view, const Box& box) {
  const WatchModel& model = view.model;
  std::vector<Column> columns = {
      {"Symbol", 8, false}, {"Bid", 9, true}, {"Ask", 9, true}, {"Last", 9, true}, {"Chg", 7, true}};
  // The five fixed columns take 47 with their blanks and Age another 5, so 54 holds them all. In
  // the side-by-side layout the box reaches 54 from a screen width of 136.
  const bool show_age = box.width >= 54;
  if (show_age) columns.push_back({"Age", 4, true});
  std::vector<std::vector<Cell>> rows;
  for (const std::string& symbol : model.watchlist()) {
    // A symbol without a quote still gets its row, with empty prices, so the row numbers keep
    // matching the watchlist that the selection points into.
    auto found = model.state.quotes.find(symbol);
    const PriceQuote* quote = found == model.state.quotes.end() ? nullptr : &found->second;
    const std::optional<double> change = model.session_change(symbol);
    const auto age = model.quote_age(symbol, view.now);
    // Equal to kQuoteFreshFor in order_rules.hpp, past which a quote counts as none for trading.
    // The two are written separately: change one and the dimmed age no longer agrees with what the
    // hotkeys accept.
    const bool stale = !age || *age > std::chrono::seconds(5);
    rows.push_back({{symbol},
                    {money(quote ? quote->bid : std::nullopt)},
                    {money(quote ? quote->ask : std::nullopt)},
                    {money(quote ? quote->last : std::nullopt)},
                    {signed_money(change), sign_role(change)},
                    {age ? short_age(*age) : "-", stale ? Role::Dim : Role::Normal}});
    // Takes the Age cell off again, so the row has as many cells as there are columns.
    if (!show_age) rows.back().pop_back();
  }
  draw_table(box, fmt::format("Watchlist ({})", rows.size()), model.focus == Panel::Watchlist, columns, rows,
             model.selection.contains(Panel::Watchlist) ? std::optional(model.selection.at(Panel::Watchlist))
                                                        : std::nullopt,
             view.unicode);
}

Role log_role(LogKind kind) {
  // There is no default case, so a compiler can warn when a new LogKind is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (kind) {
    case LogKind::Fill:
      return Role::Gain;
    case LogKind::Rejection:
    case LogKind::Error:
      return Role::Error;
    case LogKind::Warning:
    case LogKind::Connection:
      return Role::Warning;
    case LogKind::Order:
    case LogKind::Info:
      return Role::Normal;
  }
  return Role::Normal;
}

void draw_log(const ScreenView& view, const Box& box) {
  put(box.top, box.left, fit("  Event log", box.width), Role::Dim, A_BOLD);
  const auto& log = view.model.log;
  const int lines = box.height - 1;
  // The max stops a box without room for entries from giving a negative number, which the cast
  // would turn into a huge count.
  const std::size_t count = std::min(log.size(), static_cast<std::size_t>(std::max(0, lines)));
  for (std::size_t i = 0; i < count; ++i) {
    // Shows the tail of the log with the newest entry at the bottom: of 20 entries with room for
    // 4, those at 16 to 19.
    const LogEntry& entry = log[log.size() - count + i];
    put(box.top + 1 + static_cast<int>(i), box.left, fit(local_clock(entry.at) + " " + entry.text, box.width),
        log_role(entry.kind));
  }
}

// The size asked for is cut to leave a row free above and below and two columns at each side: 30
// rows on a 24-row screen become 22, starting at row 1. Callers must therefore limit their content
// by the returned box, not by the size they asked for.
Box centered(int height, int width) {
  height = std::min(height, LINES - 2);
  width = std::min(width, COLS - 4);
  return {(LINES - height) / 2, (COLS - width) / 2, height, width};
}

void draw_frame(const Box& box, const std::string& title) {
  // Blanks the whole area first so the panels underneath do not show through. This also wipes
  // anything already drawn there, so the frame has to come before a pop-up's content.
  for (int row = box.top; row < box.top + box.height; ++row) {
    put(row, box.left, std::string(static_cast<std::size_t>(box.width), ' '), Role::Normal);
  }
  attron(style(Role::Title));
  // These calls go around put() and its edge checks, and rely on centered() to have kept the box
  // on the screen.
  mvhline(box.top, box.left, ACS_HLINE, box.width);
  mvhline(box.top + box.height - 1, box.left, ACS_HLINE, box.width);
  mvvline(box.top, box.left, ACS_VLINE, box.height);
  mvvline(box.top, box.left + box.width - 1, ACS_VLINE, box.height);
  // The corners come after the lines because the lines run through those cells.
  mvaddch(box.top, box.left, ACS_ULCORNER);
  mvaddch(box.top, box.left + box.width - 1, ACS_URCORNER);
  mvaddch(box.top + box.height - 1, box.left, ACS_LLCORNER);
  mvaddch(box.top + box.height - 1, box.left + box.width - 1, ACS_LRCORNER);
  attroff(style(Role::Title));
  put(box.top, box.left + 2, " " + title + " ", Role::Title, A_BOLD);
}

// `lines` broken into lines of at most `width` columns, at a space where there is one; a
// continuation starts with `indent` spaces.
std::vector<std::string> wrapped(const std::vector<std::string>& lines, int width, std::size_t indent) {
  std::vector<std::string> out;
  // At least 8 columns remain beside the indent, so each continuation has room for new text and
  // the loop comes to an end.
  const auto room = static_cast<std::size_t>(std::max(width, static_cast<int>(indent) + 8));
  for (std::string rest : lines) {
    while (display_width(rest) > room) {
      const std::string head = clip(rest, static_cast<int>(room));
      std::size_t cut = head.rfind(' ');
      std::size_t skip = 1;
      // A space inside the indent is no use as a break: cutting at its last space would put the
      // same indent back and leave the rest as long as before, without end. Otherwise, with width
      // 12 and indent 4, "alpha beta gamma" breaks at 10 into "alpha beta" and "    gamma".
      if (cut == std::string::npos || cut <= indent) {
        cut = head.size();  // no space to break at: break inside the word
        skip = 0;
      }
      out.push_back(rest.substr(0, cut));
      rest = std::string(indent, ' ') + rest.substr(cut + skip);
    }
    out.push_back(rest);
  }
  return out;
}

// Both stages share the frame and the field rows. While editing, the space below holds the
// ticket's problem, if there is one; in review it holds the order as a question and the broker's
// check.
void draw_ticket(const Ticket& ticket) {
  struct Line {
    Ticket::Field field;
    std::string label, value;
  };
  // The limit and stop keep their rows when the order type does not use them, so the fields do not
  // jump as the type changes.
  const std::vector<Line> lines = {
      {Ticket::Field::Quantity, "Quantity", ticket.quantity_text()},
      {Ticket::Field::Type, "Type", "< " + ticket.order_type() + " >"},
      {Ticket::Field::Limit, "Limit", ticket.uses_limit() ? ticket.limit_text() : "(none)"},
      {Ticket::Field::Stop, "Stop", ticket.uses_stop() ? ticket.stop_text() : "(none)"},
      {Ticket::Field::TimeInForce, "Time in force", "< " + ticket.time_in_force() + " >"},
  };
  const bool review = ticket.stage() == Ticket::Stage::Review;
  // The review shows the broker's check under the order: a line while it is under way.
  // Wrapped, not cut: a refusal's reason is the broker's whole answer.
  constexpr int kWidth = 72;
  std::vector<std::string> check = {"Broker check:  checking..."};
  if (review && ticket.check_lines()) check = wrapped(*ticket.check_lines(), kWidth - 4, 4);
  const int fields = static_cast<int>(lines.size());
  const int extra = review ? static_cast<int>(check.size()) : 0;
  // The 7 rows beside the fields and check lines are two borders, the question or problem, the
  // hint and three blanks. With 5 fields and one check line the box has 13 rows: fields at 2 to 6,
  // question at 8, check at 9, hint at 11.
  const Box box = centered(fields + 7 + extra, kWidth);
  draw_frame(box, fmt::format("{} {}", ticket.side(), ticket.symbol()));
  for (int i = 0; i < fields; ++i) {
    const Line& line = lines[static_cast<std::size_t>(i)];
    const bool focused = !review && ticket.field() == line.field;
    put(box.top + 2 + i, box.left + 2, fit(line.label, 15), Role::Dim);
    put(box.top + 2 + i, box.left + 18, fit(line.value, 20), Role::Normal, focused ? A_REVERSE : 0);
  }
  const int below = box.top + 3 + fields;
  const int hint_row = box.top + box.height - 2;
  if (review) {
    // order() may give an error instead of an order; its text then takes the question's place.
    auto order = ticket.order();
    put(below, box.left + 2, fit(order ? "Send " + order->describe() + "?" : order.error(), box.width - 4),
        Role::Warning, A_BOLD);
    // Stops above the hint, since a long answer can ask for more rows than centered() allows.
    for (int i = 0; i < extra && below + 1 + i < hint_row; ++i) {
      put(below + 1 + i, box.left + 2, fit(check[static_cast<std::size_t>(i)], box.width - 4),
          ticket.check_refused() ? Role::Error : Role::Normal);
    }
    std::string hint = "Enter send   Esc back";
    // The later test wins: a refused check replaces the hint with "send anyway", so the user sees
    // that Enter goes against the broker's answer.
    if (!ticket.check_lines()) hint = "Esc back   (Enter sends once the broker's check answers)";
    if (ticket.check_refused()) hint = "Enter send anyway   Esc back";
    put(hint_row, box.left + 2, fit(hint, box.width - 4), Role::Dim);
  } else {
    if (!ticket.problem().empty())
      put(below, box.left + 2, fit(ticket.problem(), box.width - 4), Role::Error);
    put(hint_row, box.left + 2,
        fit("Tab/arrows move  Space/Left/Right change  Enter review  Esc leave", box.width - 4), Role::Dim);
  }
}

void draw_modal(const ScreenView& view) {
  // The branch is chosen at compile time from the pop-up's type. A type that matches no branch
  // draws nothing, so a new kind of pop-up needs its own branch here.
  std::visit(
      [&](const auto& modal) {
        using T = std::decay_t<decltype(modal)>;
        if constexpr (std::is_same_v<T, ConfirmModal>) {
          // The 14 covers " [y/N]" (6), the margins (4) and 4 spare columns.
          const Box box = centered(5, std::max(40, static_cast<int>(display_width(modal.question)) + 14));
          draw_frame(box, "Confirm");
          put(box.top + 2, box.left + 2, fit(modal.question + " [y/N]", box.width - 4), Role::Warning,
              A_BOLD);
        } else if constexpr (std::is_same_v<T, TicketModal>) {
          draw_ticket(modal.ticket);
        } else if constexpr (std::is_same_v<T, AccountsModal>) {
          const Box box = centered(static_cast<int>(modal.accounts.size()) + 5, 60);
          draw_frame(box, "Accounts");
          const auto current = view.model.state.current_account_id();
          // Keeps the rows clear of the hint when centered() has shortened the box: with 8 rows,
          // accounts may use rows 2 to 5 and the hint sits at 6.
          for (std::size_t i = 0; i < modal.accounts.size() && static_cast<int>(i) < box.height - 4; ++i) {
            const Account& account = modal.accounts[i];
            const std::string text =
                fmt::format("{} {:<14} {:<14} {}", current == account.id ? "*" : " ", account.id,
                            account.account_code.value_or(""), account.is_paper() ? "PAPER" : "LIVE");
            put(box.top + 2 + static_cast<int>(i), box.left + 2, fit(text, box.width - 4),
                account.is_paper() ? Role::Normal : Role::Warning, i == modal.selected ? A_REVERSE : 0);
          }
          put(box.top + box.height - 2, box.left + 2, fit("Enter switch   Esc leave", box.width - 4),
              Role::Dim);
        } else if constexpr (std::is_same_v<T, SearchModal>) {
          // Capped at 20 rows, where the bound of height - 6 below allows 14 hits, ending just
          // above the hint.
          const Box box = centered(std::min(20, static_cast<int>(modal.results.size()) + 7), 70);
          draw_frame(box, "Search symbol");
          put(box.top + 2, box.left + 2, fit("> " + modal.query + "_", box.width - 4), Role::Normal, A_BOLD);
          if (modal.searching) put(box.top + 3, box.left + 2, "searching...", Role::Dim);
          // Shares its row with "searching..." and is drawn later; fit() pads it to the full
          // width, so a message covers that text completely.
          if (!modal.message.empty())
            put(box.top + 3, box.left + 2, fit(modal.message, box.width - 4), Role::Warning);
          for (std::size_t i = 0; i < modal.results.size() && static_cast<int>(i) < box.height - 6; ++i) {
            const SymbolSuggest& hit = modal.results[i];
            const std::string text = fmt::format("{:<10} {:<30} {:<8}", hit.symbol.value_or("?"),
                                                 hit.description.value_or(""), hit.type.value_or(""));
            put(box.top + 4 + static_cast<int>(i), box.left + 2, fit(text, box.width - 4), Role::Normal,
                i == modal.selected ? A_REVERSE : 0);
          }
          put(box.top + box.height - 2, box.left + 2,
              fit("type, Enter search; Up/Down pick, Enter add to watchlist; Esc leave", box.width - 4),
              Role::Dim);
        } else if constexpr (std::is_same_v<T, HelpModal>) {
          // As wide as the longest line where the terminal has room; longer lines wrap.
          const auto all = key_map_lines(view.hotkeys);
          int widest = 0;
          for (const std::string& line : all)
            widest = std::max(widest, static_cast<int>(display_width(line)));
          // std::clamp requires its upper bound not to be below the lower one, so the upper bound
          // is held at 40 or more on a narrow terminal.
          const int width = std::clamp(widest + 4, 40, std::max(40, COLS - 4));
          // An indent of 13 matches the 12-column key label and one blank in key_map_lines(), so
          // continuations line up under the descriptions.
          const auto lines = wrapped(all, width - 4, 13);
          const Box box = centered(static_cast<int>(lines.size()) + 4, width);
          draw_frame(box, "Keys (any key closes)");
          // There is no hint row here, so text may run down to the row above the bottom border;
          // lines beyond that are not drawn.
          for (std::size_t i = 0; i < lines.size() && static_cast<int>(i) < box.height - 3; ++i) {
            put(box.top + 2 + static_cast<int>(i), box.left + 2, fit(lines[i], box.width - 4));
          }
        }
      },
      view.modal);
}

}  // namespace

// Lists the built-in keys, a blank line, then the hotkeys. A chord used by both is marked in both
// places, because the hotkey is the one that acts.
std::vector<std::string> key_map_lines(const HotkeySet& hotkeys) {
  std::vector<std::string> lines;
  for (const BuiltinKey& key : builtin_keys()) {
    // A built-in key with an empty label is left out of the list.
    if (key.label[0] == '\0') continue;
    std::string line = fmt::format("{:<12} {}", key.label, key.description);
    if (hotkeys.find(key.chord) != nullptr) line += " (taken by a hotkey below)";
    lines.push_back(line);
  }
  lines.emplace_back("");
  lines.emplace_back(hotkeys.hotkeys.empty() ? "No hotkeys configured."
                                             : "Hotkeys (send at once when ARMED):");
  for (const Hotkey& hotkey : hotkeys.hotkeys) {
    std::string what;
    switch (hotkey.action) {
      case HotkeyAction::LimitBuy:
        what = fmt::format("limit buy {} at ask + {}", quantity(hotkey.quantity), hotkey.price_offset);
        break;
      case HotkeyAction::LimitSell:
        what = fmt::format("limit sell {} at bid - {}", quantity(hotkey.quantity), hotkey.price_offset);
        break;
      case HotkeyAction::CloseHalf:
        what = "close half the position at a marketable limit";
        break;
      case HotkeyAction::ClosePosition:
        what = "close the whole position";
        break;
    }
    std::string line = fmt::format("{:<12} {}", describe_key_chord(hotkey.chord), what);
    if (builtin_command(hotkey.chord)) line += " (wins over the built-in key)";
    lines.push_back(line);
  }
  return lines;
}

void draw_screen(const ScreenView& view) {
  erase();
  const int rows = LINES;
  const int width = COLS;
  // On a terminal this small only the message is drawn. It needs its own refresh, as the return
  // skips the one at the end.
  if (width < kMinColumns || rows < kMinRows) {
    const std::string message = fmt::format("Terminal is {}x{}: enlarge to at least {}{}{}", width, rows,
                                            kMinColumns, view.unicode ? "×" : "x", kMinRows);
    put(rows / 2, 0, fit(message, width), Role::Warning, A_BOLD);
    refresh();
    return;
  }
  draw_header(view, width);
  draw_metrics(view, width);

  const int log_height = rows >= 40 ? 9 : 5;
  const int panels_top = 4;
  // With 40 rows the log gets 9 and the panels 40 - 4 - 9 - 1 = 26.
  const int panels_height = rows - panels_top - log_height - 1;  // the last row holds the key hints
  if (width >= 120) {
    // At 120 columns this is 72: the left boxes are 71 wide, and the watchlist starts at column 73
    // with 47, just enough for its five fixed columns.
    const int left_width = width * 3 / 5;
    const int half = panels_height / 2;
    draw_positions(view, {panels_top, 0, half, left_width - 1});
    draw_orders(view, {panels_top + half, 0, panels_height - half, left_width - 1});
    draw_watchlist(view, {panels_top, left_width + 1, panels_height, width - left_width - 1});
  } else {
    // The watchlist takes what the division leaves over: 14 rows split into 4, 4 and 6.
    const int third = panels_height / 3;
    draw_positions(view, {panels_top, 0, third, width});
    draw_orders(view, {panels_top + third, 0, third, width});
    draw_watchlist(view, {panels_top + 2 * third, 0, panels_height - 2 * third, width});
  }
  draw_log(view, {rows - log_height - 1, 0, log_height, width});
  put(rows - 1, 0,
      fit(" j/k move  Tab panel  b buy  s sell  c cancel  x cancel all  A accounts  / search  a arm  ? keys  "
          "q quit",
          width),
      Role::Dim);
  // Drawn last so that it lies over the panels; the single refresh then sends the finished picture
  // to the terminal.
  draw_modal(view);
  refresh();
}

}  // namespace tollvane::cli::tui
