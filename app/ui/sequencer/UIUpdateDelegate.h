// How the sequencer reports a run to the window. Every operation but
// checkStopDiagnosis posts its work to the main thread and returns at once;
// the main thread performs the posts in call order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DiagnosticSectorList.h"
#include "model/DiagnosisLogContent.h"
#include "model/DiagnosisResultContent.h"

class UIUpdateDelegate {
public:
    virtual ~UIUpdateDelegate() = default;

    virtual void updateDiagnosticList(std::int64_t index, DiagnosticStatus status) = 0;
    virtual void updateDiagnosticLog(const DiagnosisLogContent& diagnosisLog) = 0;
    virtual void updateDiagnosticResult(const std::vector<DiagnosisResultContent>& diagnosisResult) = 0;
    virtual void updateProgressCircle(float percent) = 0;
    virtual void setUI(const std::string& labelText, const std::string& diagnosisBtnText, bool saveLogBtnStatus) = 0;
    // Answers at once whether the run's worker has been cancelled; when it
    // answers true it has first shown `diagnosisLog` and set step `index` to
    // Error.
    virtual bool checkStopDiagnosis(std::int64_t index, const DiagnosisLogContent& diagnosisLog) = 0;
    virtual void showAlertWindow(const std::string& alertTitle, const std::string& alertContent) = 0;
};
