// Meter reads as they come in: unit conversion of delivered register values.
#pragma once

namespace vorla::meter::read {

// ToWh converts a value in kWh (or kvarh) to whole Wh (varh): multiplied by
// 1000 and rounded, halves away from zero. The rounding works on the decimal
// digits of the value as written (its shortest round-trip form), so 1.0005
// kWh gives 1001 Wh although the nearest double lies just below 1.0005.
// Values that are not finite come back multiplied by 1000.
double ToWh(double kwh);

}  // namespace vorla::meter::read
