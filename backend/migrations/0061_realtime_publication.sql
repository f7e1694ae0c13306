-- The tables whose row changes realtime subscribers receive (each one only the rows its
-- select policies let it read).
do $$
declare
    t text;
begin
    foreach t in array array['conversations', 'participants', 'profiles', 'group_encryption_epochs'] loop
        if to_regclass('public.' || t) is not null and not exists (
            select 1 from pg_publication_tables
            where pubname = 'supabase_realtime' and schemaname = 'public' and tablename = t) then
            execute format('alter publication supabase_realtime add table public.%I', t);
        end if;
    end loop;
end
$$;
