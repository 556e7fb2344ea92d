-- A year (2025) of one busy shop for the report benchmarks, on a freshly
-- migrated, empty database: 200,000 transactions of every type, 20,000
-- loans with about 40,000 loan events, 2,000 layaways with their payments,
-- and two drawer sessions a day.
--
-- Ids are taken as 1.. (fresh tables), so refunds can name the sale twelve
-- rows earlier and each transaction the session of its day.
SET session_replication_role = replica;  -- skip the sync stamps: scratch data

INSERT INTO employees (first_name, last_name, pin_hash, role)
VALUES ('Seed', 'Clerk', repeat('0', 64), 'associate');

INSERT INTO registers (name) VALUES ('Front'), ('Back');

INSERT INTO customers (first_name, last_name, address, city, zip_code, id_type, id_number)
SELECT 'First' || g, 'Last' || g, g || ' Main St', 'Lansing', '48901', 'drivers_license', 'D' || g
FROM generate_series(1, 5000) g;

INSERT INTO items (description, cost_basis)
SELECT 'Item ' || g, CASE WHEN g % 10 = 0 THEN NULL ELSE ((g % 400) + 5)::numeric(10, 2) END
FROM generate_series(1, 100000) g;

INSERT INTO cash_drawer_sessions (register_id, employee_id, opened_at, closed_at, opening_amount,
                                  expected_amount, closing_amount)
SELECT r.id, 1, d + interval '8 hours', d + interval '20 hours', 200.00, 200.00, 199.50
FROM generate_series(timestamp '2025-01-01', timestamp '2025-12-31', interval '1 day') d
CROSS JOIN registers r
ORDER BY d, r.id;

-- Types by g % 20: 35 % sales, 15 % buys, 10 % pawns, 15 % payments, 5 %
-- each of renewals, redemptions, layaway payments, refunds, forfeitures.
INSERT INTO transactions (type, customer_id, item_id, employee_id, amount, tender_type,
                          drawer_session_id, tax_amount, quantity, original_transaction_id,
                          ticket_id, created_at)
SELECT x.type::transactiontype,
       (g % 5000) + 1,
       (g % 100000) + 1,
       1,
       x.amount,
       CASE WHEN g % 7 = 0 THEN 'card' WHEN g % 29 = 0 THEN 'store_credit' ELSE 'cash' END::tendertype,
       (x.at::date - date '2025-01-01') * 2 + (g % 2) + 1,
       CASE WHEN x.type IN ('sale', 'refund') THEN round(x.amount * 6 / 106, 2) END,
       CASE WHEN g % 9 = 0 THEN 2 ELSE 1 END,
       CASE WHEN x.type = 'refund' THEN g - 12 END,
       CASE WHEN x.type = 'sale' AND g % 13 = 0 THEN md5(((g / 26)::text)) END,
       x.at
FROM generate_series(1, 200000) g
CROSS JOIN LATERAL (SELECT
    CASE WHEN g % 20 < 7 THEN 'sale' WHEN g % 20 < 10 THEN 'buy' WHEN g % 20 < 12 THEN 'pawn'
         WHEN g % 20 < 15 THEN 'payment' WHEN g % 20 = 15 THEN 'renewal'
         WHEN g % 20 = 16 THEN 'redemption' WHEN g % 20 = 17 THEN 'layaway'
         WHEN g % 20 = 18 THEN 'refund' ELSE 'forfeiture' END AS type,
    (((g * 7919) % 50000) / 100.0 + 5)::numeric(10, 2) AS amount,
    timestamp '2025-01-01' + (g - 1) * interval '157.68 seconds' AS at) x;

-- Loans: 30 % open, 10 % renewed, 45 % redeemed, 15 % forfeited.
INSERT INTO loans (customer_id, item_id, principal, opened_at, due_at, status, amount_paid)
SELECT (g % 5000) + 1, g, ((g * 31) % 1000 + 50)::numeric(10, 2),
       timestamp '2025-01-01' + g * interval '26 minutes',
       timestamp '2025-01-31' + g * interval '26 minutes',
       CASE WHEN g % 20 < 6 THEN 'open' WHEN g % 20 < 8 THEN 'renewed'
            WHEN g % 20 < 17 THEN 'redeemed' ELSE 'forfeited' END::loanstatus,
       CASE WHEN g % 4 = 0 THEN 10.00 ELSE 0.00 END
FROM generate_series(1, 20000) g;

INSERT INTO loan_events (loan_id, event_type, amount, occurred_at, notes, payment_type)
SELECT l.id, e.type::loaneventtype, e.amount, l.opened_at + e.after, e.notes, e.payment_type
FROM loans l
CROSS JOIN LATERAL (VALUES
    ('opened', l.principal, interval '0', NULL, NULL, true),
    ('payment', round(l.principal * 0.03, 2), interval '20 days', 'Interest payment', 'interest',
     l.id % 3 = 0),
    ('payment', 10.00, interval '21 days', 'Principal paydown', 'principal', l.id % 4 = 0),
    ('payment', 4.50, interval '22 days', 'Interest + storage', NULL, l.id % 11 = 0),
    ('renewed', round(l.principal * 0.03, 2) + 3.00, interval '29 days', NULL, NULL,
     l.status = 'renewed'),
    ('redeemed', l.principal - l.amount_paid + round(l.principal * 0.03, 2) + 3.00,
     interval '25 days', NULL, NULL, l.status = 'redeemed'),
    ('forfeited', NULL, interval '60 days', NULL, NULL, l.status = 'forfeited')
) AS e(type, amount, after, notes, payment_type, happens)
WHERE e.happens AND l.opened_at + e.after < timestamp '2026-01-01';

INSERT INTO layaways (customer_id, item_id, employee_id, total_price, deposit, amount_paid, status,
                      opened_at, picked_up_at)
SELECT (g % 5000) + 1, 50000 + g, 1, ((g % 300) + 100)::numeric(10, 2), 20.00, 0.00,
       CASE WHEN g % 2 = 0 THEN 'picked_up' ELSE 'active' END::layawaystatus,
       timestamp '2025-01-01' + g * interval '4 hours',
       CASE WHEN g % 2 = 0 THEN timestamp '2025-01-01' + g * interval '4 hours' + interval '30 days' END
FROM generate_series(1, 2000) g;

INSERT INTO layaway_payments (layaway_id, employee_id, amount, paid_at)
SELECT y.id, 1, CASE WHEN k = 3 AND y.id % 10 = 0 THEN -20.00 ELSE 20.00 END,
       y.opened_at + k * interval '7 days'
FROM layaways y CROSS JOIN generate_series(0, 3) k;

ANALYZE;
