// The /tariff/ routes: tariffs, their rate plans' listings, creation and
// deletion, meter moves, the fixed charges, the rate-plan lifecycle and the
// fuel charge.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

void createTariff(const Env& env, http::ResponseWriter& w, http::Request& r);          // POST /tariff/create
void tariffListHandler(const Env& env, http::ResponseWriter& w, http::Request& r);     // GET /tariff/all/get
void getCurrentTariff(const Env& env, http::ResponseWriter& w, http::Request& r);      // GET /tariff/current/get
void getHistoricalTariff(const Env& env, http::ResponseWriter& w, http::Request& r);   // GET /tariff/historical/get
void getFutureTariff(const Env& env, http::ResponseWriter& w, http::Request& r);       // GET /tariff/future/get
void getTariffByStartDate(const Env& env, http::ResponseWriter& w, http::Request& r);  // GET /tariff/all/by-start-date/get
void deleteEmptyTariff(const Env& env, http::ResponseWriter& w, http::Request& r);     // DELETE /tariff/delete-empty
void moveMetersToTariff(const Env& env, http::ResponseWriter& w, http::Request& r);    // POST /tariff/move-meters
void updateFixedCharge(const Env& env, http::ResponseWriter& w, http::Request& r);     // POST /tariff/fixed/update
void updateKVAFixedCharge(const Env& env, http::ResponseWriter& w, http::Request& r);  // POST /tariff/kva-fixed/update
void createFutureRatePlans(const Env& env, http::ResponseWriter& w, http::Request& r);  // POST /tariff/future/create
void updateCurrentRatePlan(const Env& env, http::ResponseWriter& w, http::Request& r);  // POST /tariff/current/update
void deleteRatePlan(const Env& env, http::ResponseWriter& w, http::Request& r);  // DELETE /tariff/historical/delete
void deleteFutureRatePlans(const Env& env, http::ResponseWriter& w, http::Request& r);  // DELETE /tariff/future/delete
// GET /tariff/fuel-charge/all-tariffs-avg
void getAllTariffFuelChargeAvg(const Env& env, http::ResponseWriter& w, http::Request& r);
// POST /tariff/fuel-charge/update-all-tariffs
void updateAllTariffFuelCharge(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
