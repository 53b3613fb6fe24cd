// Pure helpers of the Import tab: the start form's checks and the lines of
// the job list. No page, no network, no clock of their own.

export const IMP_BATCH = 20000;

// The body of an import start from the form's fields, or the reason none is
// sent: {body} or {error}. A .bson file on the node wins over an archive;
// without either nothing can be read. The target collection defaults to the
// dump collection's name: the file's name without ".bson", or the archive's
// collection.
export function impStartBody(form) {
  const f = (k) => String(form[k] ?? '').trim();
  const file = f('file');
  const archive = f('archive');
  if (!file && !archive) return { error: 'archive path (or a .bson file) required' };
  const dumped = file ? file.split('/').pop().replace(/\.bson$/i, '') : f('collection');
  const into = f('into') || dumped;
  if (!into) return { error: 'target collection required' };
  const n = Math.floor(Number(f('batch')));
  const batch = f('batch') !== '' && n > 0 ? n : IMP_BATCH;
  if (file) return { body: { into, batch, file } };
  return { body: { into, batch, archive, db: f('db'), collection: f('collection') } };
}

// One job of the list at `now` (Unix milliseconds): status, collection,
// documents imported, source, seconds and, while running, documents per
// second; the error when there is one.
export function impJobLine(job, now) {
  const docs = Number(job.imported ?? job.docs ?? 0) || 0;
  const secs = job.seconds != null ? Number(job.seconds) || 0
    : job.startedAt ? Math.max(0, now - Number(job.startedAt)) / 1000 : 0;
  const parts = [job.status || 'unknown', job.collection || job.into || '?', `${docs} document(s)`];
  if (job.source || job.file || job.archive) parts.push('from ' + (job.source || job.file || job.archive));
  parts.push(secs.toFixed(1) + 's');
  if (job.status === 'running' && secs > 0) parts.push(Math.round(docs / secs) + ' documents/s');
  let line = parts.join(' · ');
  if (job.error) line += ' — ' + job.error;
  return line;
}
