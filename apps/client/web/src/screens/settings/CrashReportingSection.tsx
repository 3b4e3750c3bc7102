// "Crash Reporting": the stored switch and the list of locally kept crash reports.

import { useEffect, useId, useState } from "react";
import { useStoreVersion } from "../../lib/store";
import { crashReports, type CrashReport } from "../../messaging/crashReports";
import { Section } from "./Section";

function ReportEntry({ report }: { report: CrashReport }) {
  return (
    <li className="crash-entry">
      <div className="crash-meta muted">
        <time dateTime={new Date(report.timestamp * 1000).toISOString()}>
          {new Date(report.timestamp * 1000).toLocaleString()}
        </time>
        <span>{report.source}</span>
        <span>v{report.appVersion}</span>
        <span>{report.os}</span>
      </div>
      <strong className="crash-error">{report.error}</strong>
      {report.stack !== "" && (
        <pre className="crash-stack" tabIndex={0} aria-label="Stack trace">
          {report.stack}
        </pre>
      )}
    </li>
  );
}

export function CrashReportingSection() {
  useStoreVersion(crashReports);
  const id = useId();
  const [listOpen, setListOpen] = useState(false);
  const [confirmingClear, setConfirmingClear] = useState(false);

  useEffect(() => {
    void crashReports.loadEnabled();
    void crashReports.loadReports();
  }, []);

  const reports = crashReports.reports;

  return (
    <Section title="Crash Reporting">
      <p className="muted">
        Crash reports are stored locally. No data is sent unless you explicitly opt in.
      </p>
      <div className="checkbox-row">
        <input
          id={id}
          type="checkbox"
          checked={crashReports.enabled}
          onChange={(e) => void crashReports.setEnabled(e.target.checked)}
        />
        <label htmlFor={id}>Send anonymous crash reports</label>
      </div>
      <div className="button-row">
        <button type="button" aria-expanded={listOpen} onClick={() => setListOpen(!listOpen)}>
          {listOpen ? "Hide" : "View"} crash reports ({reports.length})
        </button>
        {reports.length > 0 &&
          (!confirmingClear ? (
            <button type="button" onClick={() => setConfirmingClear(true)}>
              Clear reports
            </button>
          ) : (
            <>
              <button
                type="button"
                className="danger"
                onClick={() => {
                  setConfirmingClear(false);
                  void crashReports.clear();
                }}
              >
                Confirm
              </button>
              <button type="button" onClick={() => setConfirmingClear(false)}>
                Cancel
              </button>
            </>
          ))}
      </div>
      {listOpen &&
        (reports.length === 0 ? (
          <p className="muted">No crash reports recorded.</p>
        ) : (
          <ul className="crash-list" aria-label="Crash reports">
            {reports.map((r) => (
              <ReportEntry key={r.id} report={r} />
            ))}
          </ul>
        ))}
    </Section>
  );
}
