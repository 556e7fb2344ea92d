// Ticket assembly from the shop's rows, grouping of requested transactions
// into whole tickets, and submission against the fake service with the
// ledger as it stands after each outcome.
#include <gtest/gtest.h>

#include "core/doc_crypto.h"
#include "core/encoding.h"
#include "db/repository/leads_repo.h"
#include "fixtures.h"
#include "integrations/leads/api_submit.h"

namespace corvance::leads_test {
namespace {

namespace as = api_submit;
using db::TransactionType;

// Fixture for ticket building and submission. Its helpers commit the rows they make, so code
// running in a different session sees them; each test then calls api_submit directly or through
// submit, which runs the whole path from ids to ledger.
class Tickets : public LeadsDb {
 protected:
  // The bytes are stored exactly as given and encrypted only sets the flag, so a caller passing
  // true must seal the bytes first. Without a customer_id the scan belongs to seller_. The
  // captured time matters in these tests because scans are taken newest first.
  db::CustomerDocument doc(const std::string& type, const std::string& bytes, const std::string& content_type,
                           const std::string& captured, bool encrypted = false,
                           std::optional<long long> customer_id = std::nullopt) {
    return committed(db::CustomerDocument{.customer_id = customer_id.value_or(seller_.id),
                                          .doc_type = type,
                                          .content_type = content_type,
                                          .image_data = bytes,
                                          .encrypted = encrypted,
                                          .captured_at = at(captured)});
  }
  // The principal is fixed because the tests here look only at whose loan it is, when it was
  // opened and when it falls due.
  db::Loan loan(long long item_id, long long customer_id, const std::string& opened, const std::string& due) {
    return committed(db::Loan{.customer_id = customer_id,
                              .item_id = item_id,
                              .principal = Decimal("50.00"),
                              .opened_at = at(opened),
                              .due_at = at(due)});
  }
  // Takes plain bytes and does the base64 step itself, so an expected value names the readable
  // scan. The markup comes from image_xml; comparisons made with this therefore test which scans
  // are chosen, their order, category and type.
  static std::string image(const std::string& category, const std::string& type, const std::string& bytes) {
    return soap_client::image_xml(category, type, security::base64_encode(bytes));
  }
  // Reduces the grouped transactions to their ids, keeping the order of the groups and of the rows
  // within each. When missing is given, it is overwritten with the ids that matched no
  // transaction, not added to.
  std::vector<std::vector<long long>> group_ids(const std::vector<long long>& ids,
                                                std::vector<long long>* missing = nullptr) {
    db::Session s;
    auto [groups, miss] = as::_expand_and_group(ids, s);
    if (missing) *missing = miss;
    std::vector<std::vector<long long>> out;
    for (const auto& g : groups) {
      out.emplace_back();
      for (const auto& t : g) out.back().push_back(t.id);
    }
    return out;
  }
  // Opens a new session for each call, so a second submission of the same ids depends only on what
  // is committed in the database. Tests with a stalled service pass a shorter timeout.
  Json submit(const std::vector<long long>& ids, double timeout = 5) {
    db::Session s;
    return as::submit_and_record(ids, s, std::nullopt, timeout);
  }
};

TEST_F(Tickets, ABuyTicketCarriesTheCustomerHisIdScansAndOneItemPerRow) {
  auto boss = employee("Bo", "Boss");
  // The numbers show the conversions in the expected XML: 12.5000 loses its trailing zeros and
  // becomes 12.5, and 0.5850 of 24 karats is 14.04, which becomes 14.
  auto ring = item({.description = "Gold ring",
                    .category = db::ItemCategory::jewelry,
                    .serial_number = "SN1",
                    .weight_grams = Decimal("12.5000"),
                    .purity = Decimal("0.5850")});
  auto drill = item({.description = "Drill", .category = db::ItemCategory::tools});
  // The seconds are cut off, not rounded, so 14:07:59 goes out as 14:07. The ticket's time is this
  // first row's and not the second's 14:08.
  auto first = txn(TransactionType::buy, "2026-01-02 14:07:59", "125.50", "T-9", ring.id);
  // Names a different employee and an item without a serial number: the employee is then seen to
  // be written per item, and the serialNumber element to be left out when there is none.
  auto second = committed(db::Transaction{.type = TransactionType::buy,
                                          .customer_id = seller_.id,
                                          .item_id = drill.id,
                                          .employee_id = boss.id,
                                          .amount = Decimal("20.00"),
                                          .ticket_id = "T-9",
                                          .created_at = at("2026-01-02 14:08:30")});
  // Newest first: back, front, thumbprint, then an older plain "id" scan
  // that gives way to the newer front.
  doc("id", "OLDID", "image/jpeg", "2025-01-01 00:00:00");
  // The upper-case content type still comes out as Png, so the match must not depend on case.
  doc("thumbprint", "THUMB", "IMAGE/PNG", "2025-02-01 00:00:00");
  doc("id_front", "FRONT", "image/jpeg", "2025-03-01 00:00:00");
  // A type such as image/webp has no name of its own in the expected ticket and goes out as Jpeg.
  doc("id_back", "BACK", "image/webp", "2025-04-01 00:00:00");

  db::Session s;
  auto t = as::build_ticket({first, second}, s);
  EXPECT_EQ(t.ticket_type, "Buy");
  EXPECT_EQ(t.ticket_number, "T-9");
  EXPECT_EQ(t.ticket_datetime, "01/02/2026 14:07");
  EXPECT_EQ(t.item_count, 2);
  // Four scans are stored but three are sent, since id and id_front count as the same kind and
  // only the newer one is kept.
  EXPECT_EQ(t.image_count, 3);
  EXPECT_EQ(t.xml(),
            "<ticket><key><ticketType>Buy</ticketType><ticketnumber>T-9</ticketnumber>"
            "<ticketDateTime>01/02/2026 14:07</ticketDateTime></key>"
            "<customer><fname>Ann</fname><lname>Lee</lname><address1>1 Main St</address1><city>Austin</city>"
            "<state>TX</state><postalCode>78701</postalCode><phone>555-0100</phone><idType>TXDL</idType>"
            "<idNumber>D123</idNumber><dob>1980-07-04</dob><weight>0</weight><height>0</height><images>" +
                image("CustomerID", "Jpeg", "BACK") + image("CustomerID", "Jpeg", "FRONT") +
                image("Thumbprint", "Png", "THUMB") +
                "</images></customer><items>"
                "<Item><serialNumber>SN1</serialNumber><description>Gold ring</description><amount>125.50</amount>"
                "<itemType>Jewelry</itemType><itemStatus>Buy</itemStatus><isVoid>false</isVoid>"
                "<employee>Cy Clerk</employee><extraItem>"
                "<PropertyValue><Name>JEWELRY_WEIGHT</Name><Value>12.5</Value></PropertyValue>"
                "<PropertyValue><Name>JEWELRY_WEIGHT_UNIT</Name><Value>grams</Value></PropertyValue>"
                "<PropertyValue><Name>JEWELRY_KARAT</Name><Value>14</Value></PropertyValue></extraItem></Item>"
                "<Item><description>Drill</description><amount>20.00</amount><itemType>Other</itemType>"
                "<itemStatus>Buy</itemStatus><isVoid>false</isVoid><employee>Bo Boss</employee></Item>"
                "</items><isVoid>false</isVoid></ticket>");
}

TEST_F(Tickets, APawnIsRedeemedByItsLoansDueDate) {
  auto ring = item({.description = "Ring"});
  // With no ticket id the transaction's own id serves as the ticket number. An empty ticket id, as
  // on the buy below, is treated the same way.
  auto pawn = txn(TransactionType::pawn, "2026-02-05 09:00:00", "50.00", std::nullopt, ring.id);
  // Only the date of the due time reaches the ticket; the 09:30 is dropped.
  loan(ring.id, seller_.id, "2026-02-05 09:00:00", "2026-03-05 09:30:00");
  db::Session s;
  auto t = as::build_ticket({pawn}, s);
  EXPECT_EQ(t.ticket_type, "Pawn");
  EXPECT_EQ(t.ticket_number, std::to_string(pawn.id));
  // Searching with the neighbouring tags pins the position too: the date must stand between the
  // key and the customer.
  EXPECT_NE(t.xml().find("</key><redeemByDate>03/05/2026</redeemByDate><customer>"), std::string::npos);
  EXPECT_NE(t.xml().find("<itemStatus>Pawn</itemStatus>"), std::string::npos);

  // A buy never carries one, loan or not; a pawn without a loan neither.
  auto buy = txn(TransactionType::buy, "2026-02-06 09:00:00", "50.00", "", ring.id);
  auto lone = txn(TransactionType::pawn, "2026-02-06 09:00:00");
  for (const auto& row : {buy, lone})
    EXPECT_EQ(as::build_ticket({row}, s).xml().find("redeemByDate"), std::string::npos) << row.id;
  EXPECT_EQ(as::build_ticket({buy}, s).ticket_number, std::to_string(buy.id));

  // Without a customer row the customer's texts are empty, images still looked up.
  auto ghost = committed(db::Customer{.first_name = "Gone", .last_name = "Away"});
  doc("id_front", "GHOST", "image/png", "2025-01-01 00:00:00", false, ghost.id);
  auto orphan = txn(TransactionType::buy, "2026-02-07 09:00:00", "1.00", std::nullopt, std::nullopt, ghost.id);
  // In PostgreSQL the replica role switches off the triggers that enforce foreign keys, which lets
  // a customer go while a transaction still points to it. SET LOCAL lasts until the transaction
  // ends and the delete is not committed, so the ticket has to be built through this same session
  // to find the customer gone.
  s.exec("SET LOCAL session_replication_role = replica");
  s.exec("DELETE FROM customers WHERE id = $1", ghost.id);
  auto t2 = as::build_ticket({orphan}, s);
  // The name elements are left out altogether, while the address and city are written as empty
  // elements.
  EXPECT_NE(t2.xml().find("<customer><address1></address1><city></city>"), std::string::npos);
  // The scan is still found because the lookup goes by the customer id held in the transaction,
  // not by the customer row.
  EXPECT_EQ(t2.image_count, 1);
}

// Every skipped scan here is newer than the front that is finally used, or of no use on a ticket.
// A skipped scan must not use up its kind: the sealed front that cannot be opened leaves room for
// the older PDF front, and neither the purged nor the empty back is sent.
TEST_F(Tickets, UnreadableOrUnsuitableScansAreSkipped) {
  doc("id_front", "OLDFRONT", "application/pdf", "2025-01-01 00:00:00");
  doc("id_front", "not a sealed blob", "image/jpeg", "2025-02-01 00:00:00", /*encrypted=*/true);
  doc("thumb_front", "T", "image/gif", "2025-03-01 00:00:00");
  doc("selfie", "S", "image/jpeg", "2025-04-01 00:00:00");
  doc("", "E", "image/jpeg", "2025-04-02 00:00:00");
  doc("id_back", "", "image/jpeg", "2025-05-01 00:00:00");
  auto purged = doc("id_back", "PURGED", "image/jpeg", "2025-06-01 00:00:00");
  {
    db::Session s;
    s.exec("UPDATE customer_documents SET purged_at = now() WHERE id = $1", purged.id);
    s.commit();
  }
  db::Session s;
  // Newest first, the thumbprint of March comes before the front of January, and each content type
  // gives its own image type.
  EXPECT_EQ(as::_customer_images_xml(seller_.id, s),
            (std::vector<std::string>{image("Thumbprint", "Gif", "T"), image("CustomerID", "Pdf", "OLDFRONT")}));
}

// Sealed scans go out opened, each read a piece at a time as the ticket is
// sent: the service gets the same ticket as one built whole. One that
// doesn't open (sealed under another key) ends its request unsent and
// gives way to the next older scan of its kind; one gone between the
// ticket's building and its sending ends the request unsent.
TEST_F(Tickets, SealedScansAreOpenedAsTheTicketGoes) {
  // Returns only the sealed bytes, ready to be stored as image data by doc with encrypted set.
  const auto sealed = [](const std::string& plain) { return doc_crypto::encrypt(plain).data; };
  std::string elsewhere;
  {
    testing::ScopedEnv other("DOC_ENCRYPTION_KEY", "another shop's at-rest key");
    // Called after each change of the key variable, so that the next seal is made with the new key
    // and not with one already loaded.
    doc_crypto::reset();
    elsewhere = sealed("FRONT SEALED ELSEWHERE");
  }
  testing::ScopedEnv key("DOC_ENCRYPTION_KEY", "leads test at-rest key");
  doc_crypto::reset();
  // The front is large enough to need many reads, and its length leaves a remainder of 1 when
  // divided by 3, so its base64 ends in padding. The one-byte back covers the smallest case beside
  // it.
  std::string front(1'000'003, '\0'), back = "B";
  // The i / 251 term shifts the pattern as it goes along, so it does not simply repeat every 256
  // bytes. A piece that was lost, repeated or swapped would change the result.
  for (std::size_t i = 0; i < front.size(); ++i) front[i] = static_cast<char>(i * 7 + i / 251);
  doc("id_front", sealed(front), "image/jpeg", "2025-03-01 00:00:00", true);
  const auto back_doc = doc("id_back", sealed(back), "image/png", "2025-04-01 00:00:00", true);
  // The newest front is the one that cannot be opened, so it is tried before the readable one.
  const auto other = doc("id_front", elsewhere, "image/jpeg", "2025-05-01 00:00:00", true);
  auto pawn = txn(TransactionType::pawn, "2026-01-01 10:00:00");

  db::Session s;
  EXPECT_EQ(as::_customer_images_xml(seller_.id, s),
            (std::vector<std::string>{image("CustomerID", "Png", back), image("CustomerID", "Jpeg", front)}));
  // The third argument lists scans to leave out. Leaving out the unreadable front by hand gives
  // the ticket that the submission below should reach by itself after its first attempt fails.
  const std::string xml = as::build_ticket({pawn}, s, {other.id}).xml();
  s.commit();
  Json r = submit({pawn.id});
  EXPECT_EQ(r["results"][0]["ok"], true);
  EXPECT_EQ(r["results"][0]["image_count"], 2);
  // The attempt that met the unreadable front ended before a whole request went out, so the
  // service counts only the second one.
  ASSERT_EQ(fake_.calls(), 1u);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and the
  // front alone takes 1,333,340 base64 characters.
  EXPECT_TRUE(fake_.inner(0) == kLogin + xml);
  EXPECT_NE(xml.find(image("CustomerID", "Png", back) + image("CustomerID", "Jpeg", front) + "</images>"),
            std::string::npos);

  // The ticket is built while the back scan is still there and sent by hand afterwards, which
  // leaves room to purge the scan between the two steps.
  as::LeadsTicket t = as::build_ticket({pawn}, s, {other.id});
  s.commit();
  {
    db::Session w;
    w.exec("UPDATE customer_documents SET purged_at = now(), image_data = ''::bytea WHERE id = $1", back_doc.id);
    w.commit();
  }
  // Only t.ticket is moved away. The list behind t.unreadable is filled while the request is being
  // sent and is read through t afterwards.
  Json gone = soap_client::submit_ticket(std::move(t.ticket), soap_client::resolve_creds(), 5);
  EXPECT_EQ(gone["ok"], false);
  EXPECT_EQ(gone["error"],
            "The request to LeadsOnline was not sent whole: what it carries could not be read as it went");
  EXPECT_EQ(*t.unreadable, as::Scans{back_doc.id});
  EXPECT_EQ(fake_.calls(), 1u);
  doc_crypto::reset();
}

TEST_F(Tickets, JewelryPropertiesFromWeightAndPurity) {
  // Karats are the purity times 24, with halves going to the even number: 0.4375 gives 10.5 and
  // then 10, 0.5625 gives 13.5 and then 14. Weights keep six significant digits, so 1234.5678
  // becomes 1234.57 and 999999.9999 becomes 1e+06. A weight of 0 is treated like no weight, and a
  // watch gets no properties even with both values set.
  struct Case {
    db::ItemCategory category;
    std::optional<std::string> weight, purity;
    // Shorthand that the loop expands into XML: W and the weight, then K and the karats, either
    // part optional. W3K10 means 3 grams and 10 karats.
    std::string extra;  // "" for none
  } cases[] = {
      {db::ItemCategory::jewelry, "1234.5678", std::nullopt, "W1234.57"},
      {db::ItemCategory::jewelry, "3.0000", "0.4375", "W3K10"},
      {db::ItemCategory::jewelry, "999999.9999", "0.5625", "W1e+06K14"},
      {db::ItemCategory::jewelry, "0", "0.7500", "K18"},
      {db::ItemCategory::jewelry, std::nullopt, "0.9999", "K24"},
      {db::ItemCategory::jewelry, std::nullopt, std::nullopt, ""},
      {db::ItemCategory::watches, "10.0000", "0.7500", ""},
  };
  db::Session s;
  for (const auto& c : cases) {
    auto it = item({.description = "Piece",
                    .category = c.category,
                    .weight_grams = c.weight ? std::optional(Decimal(*c.weight)) : std::nullopt,
                    .purity = c.purity ? std::optional(Decimal(*c.purity)) : std::nullopt});
    auto row = txn(TransactionType::buy, "2026-01-01 10:00:00", "1.00", std::nullopt, it.id);
    std::string expected;
    if (!c.extra.empty()) {
      expected = "<extraItem>";
      auto k = c.extra.find('K');
      if (c.extra[0] == 'W') {
        // The count is k - 1 because the text starts after the W: in W3K10 the K is at 2, so one
        // character is taken. Without a K the rest of the string is the weight.
        const std::string w = c.extra.substr(1, k == std::string::npos ? std::string::npos : k - 1);
        expected += "<PropertyValue><Name>JEWELRY_WEIGHT</Name><Value>" + w +
                    "</Value></PropertyValue><PropertyValue><Name>JEWELRY_WEIGHT_UNIT</Name><Value>grams"
                    "</Value></PropertyValue>";
      }
      if (k != std::string::npos)
        expected += "<PropertyValue><Name>JEWELRY_KARAT</Name><Value>" + c.extra.substr(k + 1) +
                    "</Value></PropertyValue>";
      expected += "</extraItem>";
    }
    const std::string xml = as::_item_xml_for(row, s);
    const auto from = xml.find("<extraItem>");
    // Cuts out the extraItem element, which comes last in the item, by dropping the 7 characters
    // of the closing Item tag. The check for npos comes first because substr would throw on it.
    EXPECT_EQ(from == std::string::npos ? "" : xml.substr(from, xml.size() - from - 7), expected) << c.extra;
  }
  // A row whose item is gone: empty texts, status from the row's own type.
  auto gone = txn(TransactionType::pawn, "2026-01-01 10:00:00", "7.00");
  // Foreign key checks are off for this transaction only. The delete stays uncommitted, so the
  // item's XML must be read through the same session.
  s.exec("SET LOCAL session_replication_role = replica");
  s.exec("DELETE FROM items WHERE id = $1", gone.item_id);
  EXPECT_EQ(as::_item_xml_for(gone, s),
            "<Item><description></description><amount>7.00</amount><itemType>Other</itemType>"
            "<itemStatus>Pawn</itemStatus><isVoid>false</isVoid><employee>Cy Clerk</employee></Item>");
}

TEST_F(Tickets, SmallHelpers) {
  // The state is put before DL for a driver's license only; an empty state counts as none. A state
  // ID ignores it, and without an ID type the text is empty even when a state is known.
  struct IdCase {
    std::optional<db::IDType> type;
    std::optional<std::string> state;
    std::string text;
  } ids[] = {{db::IDType::drivers_license, "TX", "TXDL"}, {db::IDType::drivers_license, "", "DL"},
             {db::IDType::drivers_license, std::nullopt, "DL"}, {db::IDType::state_id, "TX", "StateID"},
             {db::IDType::passport, std::nullopt, "Passport"},   {db::IDType::military_id, std::nullopt, "MIL"},
             {db::IDType::other, std::nullopt, "Other"},         {std::nullopt, "TX", ""}};
  for (const auto& c : ids)
    EXPECT_EQ(as::_id_type_str(db::Customer{.id_type = c.type, .id_state = c.state}), c.text) << c.text;

  // A time one millisecond short of 14:06 still reads 14:05, because seconds are cut off.
  EXPECT_EQ(as::_ticket_datetime(at("2025-03-07 14:05:59.999")), "03/07/2025 14:05");
  EXPECT_EQ(as::_group_key(db::Transaction{.id = 42, .ticket_id = "T-1"}), "T-1");
  // The txn: prefix keeps a row without a ticket id apart from a ticket whose id happens to be the
  // same number: 42 and txn:42 are different keys.
  EXPECT_EQ(as::_group_key(db::Transaction{.id = 42, .ticket_id = ""}), "txn:42");
  EXPECT_EQ(as::_group_key(db::Transaction{.id = 42}), "txn:42");

  // The loan behind a pawn: same item and customer, opened last.
  auto ring = item({.description = "Ring"});
  auto other = customer({.first_name = "Bo", .last_name = "Other"});
  auto older = loan(ring.id, seller_.id, "2025-01-01 00:00:00", "2025-02-01 00:00:00");
  auto newer = loan(ring.id, seller_.id, "2025-03-01 00:00:00", "2025-04-01 00:00:00");
  // Opened later than both of the seller's loans but by another customer, so picking the latest
  // loan by item alone would return the wrong one.
  loan(ring.id, other.id, "2025-05-01 00:00:00", "2025-06-01 00:00:00");
  db::Session s;
  EXPECT_EQ(as::_find_loan(db::Transaction{.customer_id = seller_.id, .item_id = ring.id}, s)->id, newer.id);
  EXPECT_FALSE(as::_find_loan(db::Transaction{.customer_id = seller_.id, .item_id = ring.id + 1000}, s));
  (void)older;
}

// The requested row leads its group and the rest of the ticket follows by id: asking for b gives
// b, a, c. The groups themselves come in the order of the rows' ids, not in the order of the
// request.
TEST_F(Tickets, RequestedRowsAreWidenedToWholeTicketsAndOrdered) {
  auto a = txn(TransactionType::buy, "2026-01-01 10:00:00", "1.00", "T1");
  auto b = txn(TransactionType::buy, "2026-01-01 10:00:00", "1.00", "T1");
  auto c = txn(TransactionType::buy, "2026-01-01 10:00:00", "1.00", "T1");
  auto single1 = txn(TransactionType::pawn, "2026-01-01 11:00:00");
  // An empty ticket id does not tie rows together; this one forms a ticket of its own.
  auto single2 = txn(TransactionType::buy, "2026-01-01 12:00:00", "1.00", "");
  auto sale1 = txn(TransactionType::sale, "2026-01-01 13:00:00", "1.00", "S1");
  txn(TransactionType::sale, "2026-01-01 13:00:00", "1.00", "S1");

  std::vector<long long> missing;
  EXPECT_EQ(group_ids({b.id}), (std::vector<std::vector<long long>>{{b.id, a.id, c.id}}));
  // The id of c is asked for twice but gives one group, while the unknown id is reported as often
  // as it was asked for.
  EXPECT_EQ(group_ids({single2.id, 999999, c.id, single1.id, c.id, 999999}, &missing),
            (std::vector<std::vector<long long>>{{c.id, a.id, b.id}, {single1.id}, {single2.id}}));
  EXPECT_EQ(missing, (std::vector<long long>{999999, 999999}));
  // A requested sale stays alone: its ticket's other sales are not pulled in.
  EXPECT_EQ(group_ids({sale1.id}), (std::vector<std::vector<long long>>{{sale1.id}}));
  EXPECT_TRUE(group_ids({}).empty());
}

TEST_F(Tickets, AcceptedTicketsLeaveThePoolThroughTheLedger) {
  auto pawn = txn(TransactionType::pawn, "2026-01-01 10:00:00");
  // One unknown id and one good one: the unknown id does not stop the good ticket, but it makes
  // the overall ok false.
  Json r = submit({999999, pawn.id});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["configured"], true);
  EXPECT_EQ(r["submitted"], 1);
  EXPECT_EQ(r["failed"], 1);
  EXPECT_EQ(r["environment"], "sandbox");
  // An unknown id comes first in the results and carries no ticket fields, since no ticket was
  // built for it.
  EXPECT_EQ(r["results"][0], (Json{{"txn_ids", {999999}}, {"ok", false}, {"error", "Transaction not found"}}));
  EXPECT_EQ(r["results"][1], (Json{{"txn_ids", {pawn.id}},
                                   {"ok", true},
                                   {"error_code", 0},
                                   {"error", ""},
                                   {"ticket_type", "Pawn"},
                                   {"ticket_number", std::to_string(pawn.id)},
                                   {"item_count", 1},
                                   {"image_count", 0}}));
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(r["report_id"], rows[0].id);
  EXPECT_EQ(rows[0].status, db::LeadsReportStatus::submitted);
  EXPECT_EQ(rows[0].filename, std::nullopt);
  // The ledger keeps the ids as text in the form of a JSON array, for example [7].
  EXPECT_EQ(rows[0].transaction_ids, "[" + std::to_string(pawn.id) + "]");
  EXPECT_EQ(rows[0].notes, "Submitted via LeadsOnline API (sandbox); 1 ticket(s), 1 item(s).");

  // What went out is the login, then the ticket exactly as built.
  db::Session s;
  ASSERT_EQ(fake_.calls(), 1u);
  EXPECT_EQ(fake_.received()[0].soap_action, "\"https://www.leadsonline.com/SubmitTransaction\"");
  // The ticket is built again after the submission and must come out the same, so recording it in
  // the ledger does not alter what is built.
  EXPECT_EQ(fake_.inner(0), kLogin + as::build_ticket({pawn}, s).xml());
}

TEST_F(Tickets, FaultsAndTimeOutsLeaveTicketsUnreportedUntilAccepted) {
  // Only this row of T1 is requested later; the second one has to be pulled in by the grouping.
  auto first = txn(TransactionType::buy, "2026-01-01 10:00:00", "1.00", "T1");
  txn(TransactionType::buy, "2026-01-01 10:00:00", "2.00", "T1");
  auto second = txn(TransactionType::pawn, "2026-01-01 11:00:00");

  // Queued replies are used up in order: the fault meets the first ticket and the stalled reply
  // the second. The timeout of 0.3 keeps the wait short.
  fake_.then(fault("Ticket rejected: bad key"));
  fake_.then(hang());
  Json r = submit({first.id, second.id}, 0.3);
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["submitted"], 0);
  EXPECT_EQ(r["failed"], 2);
  // No ticket was accepted, so there is no ledger row for the id to point to.
  EXPECT_EQ(r["report_id"], nullptr);
  EXPECT_EQ(r["results"][0]["error"], "Ticket rejected: bad key");
  // A fault carries no error code of the service, so the field is null; a refusal, by contrast,
  // has a number here.
  EXPECT_EQ(r["results"][0]["error_code"], nullptr);
  EXPECT_EQ(r["results"][0]["item_count"], 2);
  // Only that some text is present is checked, as the wording of a timeout is not fixed here.
  EXPECT_FALSE(r["results"][1]["error"].get<std::string>().empty());
  EXPECT_EQ(r["results"][1]["ok"], false);
  EXPECT_TRUE(ledger().empty());

  // Sent again and accepted: one submitted row per ticket.
  fake_.answer(response(0, "Received"));
  r = submit({first.id, second.id});
  EXPECT_EQ(r["ok"], true);
  // Submitted counts transactions, two from T1 and the single pawn, although only two ids were
  // requested. The failed count above counted tickets: 2 for the same three rows.
  EXPECT_EQ(r["submitted"], 3);
  EXPECT_EQ(r["results"][0]["error"], "Received");  // the service's text, though accepted
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 2u);
  // With several ledger rows written, the reported id is that of the first.
  EXPECT_EQ(r["report_id"], rows[0].id);
  // The stored ids follow the order of the ticket's result, with the requested row first.
  EXPECT_EQ(rows[0].transaction_ids,
            leads_repo::ids_text(r["results"][0]["txn_ids"].get<std::vector<long long>>()));
  EXPECT_EQ(rows[0].notes, "Submitted via LeadsOnline API (sandbox); 1 ticket(s), 2 item(s).");
  EXPECT_EQ(rows[1].transaction_ids, "[" + std::to_string(second.id) + "]");
  for (const auto& row : rows) EXPECT_EQ(row.status, db::LeadsReportStatus::submitted);
}

TEST_F(Tickets, ARefusedTicketIsReportedAndTheOthersStillGo) {
  auto a = txn(TransactionType::pawn, "2026-01-01 10:00:00");
  auto b = txn(TransactionType::pawn, "2026-01-01 11:00:00");
  auto sale = txn(TransactionType::sale, "2026-01-01 12:00:00");
  // Made with a time and then stripped of it by the update below, which leaves a row that can be
  // grouped but not turned into a ticket.
  auto unbuildable = txn(TransactionType::buy, "2026-01-01 13:00:00");
  auto c = txn(TransactionType::buy, "2026-01-01 14:00:00");
  {
    db::Session s;
    s.exec("UPDATE transactions SET created_at = NULL WHERE id = $1", unbuildable.id);
    s.commit();
  }
  // Two replies are queued for three requests, so the last ticket gets the fake's standing answer.
  fake_.then(accepted());
  fake_.then(response(12, "Duplicate ticket"));
  // The ids are given in reverse, yet the results follow the order in which the rows were made.
  // That decides which ticket meets the refusal: b, the second one sent.
  Json r = submit({c.id, unbuildable.id, sale.id, b.id, a.id});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["submitted"], 2);
  // The three failures are the refused b, the sale and the row that could not be built.
  EXPECT_EQ(r["failed"], 3);
  const Json& res = r["results"];
  ASSERT_EQ(res.size(), 5u);
  EXPECT_EQ(res[0]["txn_ids"], Json::array({a.id}));
  EXPECT_EQ(res[0]["ok"], true);
  EXPECT_EQ(res[1]["error"], "errorCode 12: Duplicate ticket");
  EXPECT_EQ(res[1]["error_code"], 12);
  EXPECT_EQ(res[2], (Json{{"txn_ids", {sale.id}}, {"ok", false}, {"error", "non-reportable transaction in group"}}));
  EXPECT_EQ(res[3]["error"], "Could not build ticket: transaction " + std::to_string(unbuildable.id) +
                                 " has no creation time");
  EXPECT_EQ(res[4]["ok"], true);
  EXPECT_EQ(fake_.calls(), 3u);  // a, b and c; the sale and the broken row never went out

  // The refused b leaves no ledger row, and the accepted tickets get one row each.
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].transaction_ids, "[" + std::to_string(a.id) + "]");
  EXPECT_EQ(rows[1].transaction_ids, "[" + std::to_string(c.id) + "]");
}

TEST_F(Tickets, AnAcceptedTicketStaysRecordedWhenALaterStepFails) {
  auto a = txn(TransactionType::pawn, "2026-01-01 10:00:00");
  auto b = txn(TransactionType::pawn, "2026-01-01 11:00:00");
  // While the second ticket is with the service, the ledger becomes
  // unwritable.
  fake_.on_call([](std::size_t call) {
    if (call != 1) return;
    db::Session s;
    s.exec("ALTER TABLE leads_reports RENAME TO leads_reports_away");
    s.commit();
  });
  // The failed ledger write for b reaches the caller as an exception, not as a failed entry in the
  // results.
  EXPECT_THROW(submit({a.id, b.id}), db::DbError);
  {
    // The table has to get its name back before ledger() can read it, and before later tests use
    // it.
    db::Session s;
    s.exec("ALTER TABLE leads_reports_away RENAME TO leads_reports");
    s.commit();
  }
  fake_.on_call(nullptr);
  auto rows = ledger();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transaction_ids, "[" + std::to_string(a.id) + "]");
  EXPECT_EQ(rows[0].status, db::LeadsReportStatus::submitted);
}

TEST_F(Tickets, NothingIsReadOrSentWithoutAConnectionOrIds) {
  auto pawn = txn(TransactionType::pawn, "2026-01-01 10:00:00");
  // An empty request is answered with ok false although nothing failed, since nothing was
  // submitted either. It has no error text.
  EXPECT_EQ(submit({}), (Json{{"ok", false},
                              {"configured", true},
                              {"submitted", 0},
                              {"failed", 0},
                              {"results", Json::array()},
                              {"report_id", nullptr},
                              {"environment", "sandbox"}}));
  unconfigure();
  // Without a connection the answer has the same counts and an error text, and the valid pawn gets
  // no result of its own.
  EXPECT_EQ(submit({pawn.id}),
            (Json{{"ok", false},
                  {"configured", false},
                  {"error",
                   "LeadsOnline is not configured \xE2\x80\x94 set the store ID, API username, and password on the "
                   "Integrations page."},
                  {"results", Json::array()},
                  {"submitted", 0},
                  {"failed", 0},
                  {"report_id", nullptr},
                  {"environment", "sandbox"}}));
  // Checked after both calls, so it covers the empty request as well as the one without a
  // connection.
  EXPECT_EQ(fake_.calls(), 0u);
  EXPECT_TRUE(ledger().empty());
}

}  // namespace
}  // namespace corvance::leads_test
