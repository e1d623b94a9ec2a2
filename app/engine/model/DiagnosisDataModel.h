// The outcome of one server item: its log row and its result rows.
#pragma once

#include <vector>

#include "model/DiagnosisLogContent.h"
#include "model/DiagnosisResultContent.h"

struct DiagnosisDataModel {
    bool isSuccess = false;
    DiagnosisLogContent diagnosisLogContent;
    std::vector<DiagnosisResultContent> diagnosisResultContent;
};
