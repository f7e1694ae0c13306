-- The public buckets take only the types their objects have, since what they hold is
-- served from the backend's own address, without sign-in, as the type it was stored with:
-- pictures are JPEG, message media is sealed bytes. A page or a drawing with scripts
-- (text/html, image/svg+xml) is refused at its upload. The hosted storage enforces the same
-- list; the local server also serves an object of another type stored earlier as plain
-- bytes, and every object with "X-Content-Type-Options: nosniff".

-- A picture uploaded with no type of its own (a profile's picture keeps the storage defaults)
-- is stored as plain bytes, which no browser shows as a page.
update storage.buckets set allowed_mime_types = array['image/jpeg', 'application/octet-stream'] where id = 'avatars';
update storage.buckets set allowed_mime_types = array['application/octet-stream'] where id = 'media_files';
