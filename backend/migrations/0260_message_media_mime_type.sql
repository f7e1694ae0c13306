-- The MIME type of a document message, which its recipients show and open it by.
alter table public.messages add column if not exists media_mime_type text;
