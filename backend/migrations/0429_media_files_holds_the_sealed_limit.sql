-- One stored media object holds the largest file the client's table of sizes lets through
-- (a 50 MB video) once sealed: 52428800 bytes plus the container's 53-byte header and one
-- 16-byte tag per 1 MiB segment.
update storage.buckets set file_size_limit = 52429653 where id = 'media_files';
