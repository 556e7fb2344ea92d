#include "db/repository/loan_repo.h"

#include "core/money.h"

namespace corvance::loan_repo {

Decimal loan_balance(const db::Loan& loan) {
  return quantize_money(loan.principal - loan.amount_paid.value_or(Decimal(0)));
}

}  // namespace corvance::loan_repo
