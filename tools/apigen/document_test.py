#!/usr/bin/env python3
"""Checks that keep the API document sound:

  - the document and the generator's flat copy pass the OpenAPI 2.0 validator
    (openapi_spec_validator; without it the test reports itself skipped);
  - the document defines exactly the records built so far;
  - the flat copy adds exactly the named inline objects built so far;
  - enumerations of one vocabulary list the same values in the same order.

  document_test.py [DOC]     DOC defaults to static/swagger/swagger.json
Exit status: 0 passed, 1 failed, 77 skipped (the validator is missing).
"""

import json
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import apigen  # noqa: E402

DEFAULT_DOC = os.path.join(HERE, "..", "..", "static", "swagger", "swagger.json")
SKIP = 77

# Every definition of the document, by topic. A record issue that adds
# definitions adds them here.
DEFINITIONS = {
    "envelopes": [
        "BaseResponse", "ErrorResponse", "PageApiResponse", "RequestErrorResponse", "StandardApiResponse",
    ],
    "enumerations": [
        "CardFormat", "CredentialType", "DeviceType", "RequestOrigin", "UserAssetType",
    ],
    "assets, subjects and assignments": [
        "AssetActionRequest", "AssetMetric", "AssetQueryParam", "AssignCommonAssetRequest",
        "CredentialsMigrationResponse", "GetAssetCountResponse", "ListRadidiRequest", "Site",
        "SiteInfo", "UpdateAccDataRequest", "UpdateCommonRadidiCredentialsRequest", "UserAsset",
        "UserInfo", "VisitorInfo",
    ],
    "common credentials": [
        "AssetProvisionResult", "CommonAssetCheckData", "CommonAssetCheckResponse",
        "CommonAssetMetadata", "CreateCommonAssetRequest", "CreateCommonAssetResponse",
        "CredentialProvisionParam", "GetSaltResult", "LprProvisionResult", "PinCodeProvision",
        "PinCodeProvisionParam", "PinCodeProvisionResult", "ProvisionAssetKeys", "QrCodeAuthSecret",
        "QrCodeProvisionResult", "Salt", "UserCredentialCO", "UserPinCodeMetadata",
    ],
    "Bluetooth keys": [
        "AccessUserBt", "ProvisionUserBtKeys", "UserBt", "UserBtConfigs", "UserBtConfigsUpdate",
        "UserBtInfo", "UserBtProvisionResult",
    ],
    "NFC cards": [
        "AccessUserNfc", "GetNfcRequest", "NfcCheckData", "NfcCheckResponse", "NfcCountResponse",
        "NfcData", "NfcListData", "NfcListResponse", "NfcMetadata", "NfcResponse", "NfcUserInfo",
    ],
    "NFC provisioning, migration and change records": [
        "CreateNfcRecordRequest", "MigrateNfcRequest", "NfcMigrationResponse", "NfcProvisionResult",
        "NfcRecordData", "NfcRecordResponse", "ProvisionNfcKeys", "ProvisionUserRadidiNfcParam",
    ],
    "NFC card requests": [
        "AssignNfcRequest", "BatchAssignNfcParam", "BatchSaveNfcItem", "BatchSaveNfcRequest",
        "BatchSaveNfcResponse", "BatchSaveNfcResult", "CreateNfcRequest", "ListNfcRequest",
        "UpdateNfcLastActivityParams", "UpdateNfcRequest",
    ],
    "fingerprints": [
        "AccessUserFingerprint", "Fingerprint", "FingerprintCountResponse", "FingerprintDevice",
        "FingerprintDevicesResponse", "FingerprintIncrement", "FingerprintListResponse",
        "FingerprintMetadata", "FingerprintProvisionResult", "FingerprintPullResponse",
        "FingerprintResultReport", "FingerprintSessionCreateResponse", "FingerprintSessionRequest",
        "FingerprintSessionResponse", "FingerprintSessionStatusResponse", "Images", "NexilFingerprintCO",
        "NexilFingerprintProvisionParam", "NexilFingerprintProvisionResult",
        "ProvisionUserRadidiFingerprintParam", "PullFingerprintRequest", "TestAddFingerprintRequest",
    ],
    "NFC enrolment on reader devices": [
        "InitNfcEnvParams", "InitNfcEnvResponse", "InitNfcEnvResult", "NfcDeviceData", "NfcDevicesResponse",
        "NfcReaderReportParam", "PollNfcEnvResult", "PollNfcEnvResultResponse",
        "ReportNfcRegistrationResultParam",
    ],
    "faces": [
        "AccessUserFace", "CheckSumResponse", "FaceIncrement", "FaceProvisionResult", "FaceRegisterResponse",
        "FaceRegisterResult", "FaceRegisterSession", "FaceRegisterSessionListResponse", "FaceSettings",
        "MissingFaceFeaturesCountData", "MissingFaceFeaturesCountResponse", "ProvisionUserRadidiFaceParam",
        "UploadMigrationFaceFileData", "UploadMigrationFaceFileResponse", "UserAssetFaceCheckQualityData",
        "UserAssetFaceCheckQualityResponse", "UserAssetFaceGetData", "UserAssetFaceGetResponse",
        "UserAssetFaceMetadata",
    ],
    "wallet passes": [
        "BatchAssignKeyvaneUserRequest", "Bundle", "ButtonSettings", "CardConfig", "CloudKeyvane", "Keyvane",
        "KeyvaneCountByStatusResponse", "KeyvaneCountResponse", "KeyvaneKeys", "KeyvaneKeysResponse",
        "KeyvaneList", "KeyvaneListResponse", "KeyvaneListResponseNoPage", "KeyvaneProvision",
        "KeyvaneProvisionParam", "KeyvaneProvisionResult", "KeyvaneResponse", "KeyvaneStatus",
        "KeyvaneStatusChangeRequest", "KeyvaneStatusResponse", "KeyvaneUserChangeRequest",
        "OnWalletNfcStatusChangeRequest", "SendKeyvaneInvitationRequest", "UpdateKeyvaneRequest", "UserProfile",
    ],
    "wallet-pass settings, activation, consoles and change logs": [
        "CreateKeyvaneRequest", "HandlerConsoleTransferResponse", "KeyvaneConsole", "KeyvaneConsoleList",
        "KeyvaneConsoleListResponse", "KeyvaneSetting", "KeyvaneSettingResponse", "ListWalletNfcLogsResponse",
        "PassActivationRequest", "PassActivationResponse", "PassActivationResult", "TransferConsolePassesRequest",
        "TransferConsolePassesResponse", "UpdateKeyvaneExpressModeRequest", "UpdateKeyvaneSetting",
        "WalletNfcLog", "WalletNfcOperator", "WalletNfcTarget",
    ],
    "system, health, platform and test": [
        "AggregatedHealthStatus", "BackupParam", "CleanupStats", "CleanupStatsResponse", "CleanupTaskStat",
        "ConfigValueResponse", "DorvikApp", "DorvikManifest", "DorvikStatus", "HealthCheckResult",
        "HealthHistory", "HealthSummary", "ReportPavixState", "RestoreStatusResponse", "SupportDumpParam",
        "SystemBuildInfo", "SystemInfo", "TimeSeriesPoint",
    ],
}

# Inline enumerations that name one vocabulary must list the same values in
# the same order (the order is that of the served error): (definition, key).
VOCABULARIES = {
    "pass statuses": [
        ("KeyvaneStatusChangeRequest", "status"), ("OnWalletNfcStatusChangeRequest", "status"),
    ],
    "health statuses": [
        ("AggregatedHealthStatus", "overall_status"), ("HealthCheckResult", "status"),
    ],
}

# The named inline objects that the flat copy adds, of those it will hold in
# the end, that exist so far.
FLAT_ADDS = [
    "BatchAssignNfcParamItems0",
    "CheckSumResponseAO1Data",
    "ConfigValueResponseAO1Data",
    "CreateCommonAssetResponseAO1Data",
    "CredentialsMigrationResponseAO1Data",
    "DorvikStatusCounts",
    "FingerprintPullResponseAO1Data",
    "FingerprintSessionCreateResponseAO1Data",
    "HandlerConsoleTransferResponseAO1Data",
    "PollNfcEnvResultCurrentUser",
    "TransferConsolePassesResponseAO1Data",
    "UpdateUserBtConfigsOKBodyAO1Data",
]


def same_names(what, got, want):
    """Messages for the names missing from got and those it has beyond want."""
    out = []
    missing = sorted(set(want) - set(got))
    extra = sorted(set(got) - set(want))
    if missing:
        out.append("%s: missing %s" % (what, ", ".join(missing)))
    if extra:
        out.append("%s: not expected %s" % (what, ", ".join(extra)))
    return out


def name_checks(doc, flat):
    failures = []
    want = [n for names in DEFINITIONS.values() for n in names]
    dupes = sorted({n for n in want if want.count(n) > 1})
    if dupes:
        failures.append("listed twice: %s" % ", ".join(dupes))
    defs = list(doc.get("definitions", {}))
    failures += same_names("document definitions", defs, want)
    if defs != sorted(defs):
        failures.append("document definitions are not in alphabetical order")
    added = set(flat.get("definitions", {})) - set(defs)
    failures += same_names("flat copy additions", added, FLAT_ADDS)
    return failures


def vocabulary_checks(doc):
    failures = []
    defs = doc.get("definitions", {})
    for what, places in VOCABULARIES.items():
        lists = {}
        for dname, key in places:
            prop = defs.get(dname, {}).get("properties", {}).get(key, {})
            if "enum" not in prop:
                failures.append("%s: %s.%s has no enumeration" % (what, dname, key))
            else:
                lists["%s.%s" % (dname, key)] = prop["enum"]
        if len({json.dumps(v) for v in lists.values()}) > 1:
            failures.append("%s differ: %s" % (what, "; ".join("%s %s" % kv for kv in sorted(lists.items()))))
    return failures


def validator_checks(doc, flat):
    """Messages of the validator, or None when it is not installed."""
    try:
        from openapi_spec_validator import OpenAPIV2SpecValidator, validate
    except ImportError as e:
        return None, str(e)
    failures = []
    for what, d in (("document", doc), ("flat copy", flat)):
        try:
            validate(d, cls=OpenAPIV2SpecValidator)
        except Exception as e:  # the validator's own error kinds vary by version
            failures.append("%s: not a valid OpenAPI 2.0 document: %s" % (what, str(e).splitlines()[0]))
    return failures, None


def main(argv):
    path = argv[0] if argv else DEFAULT_DOC
    with open(path, encoding="utf-8") as f:
        doc = json.load(f)
    try:
        flat = apigen.flatten(doc)
    except apigen.GenError as e:
        print("flat copy: %s" % e)
        return 1
    failures = name_checks(doc, flat) + vocabulary_checks(doc)
    checked, why_not = validator_checks(doc, flat)
    failures += checked or []
    for line in failures:
        print(line)
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    if checked is None:
        print("skipped: openapi_spec_validator is not installed (%s); the names are in order" % why_not)
        return SKIP
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
