-- One stored media object is at most 50 MB (52428800 bytes), the hosted backend's default
-- file size limit: the client's table of media sizes seals every file it sends below it.
update storage.buckets set file_size_limit = 52428800 where id = 'media_files';
